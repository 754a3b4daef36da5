#include "src/buffer/spill_progress.h"

#include <charconv>

#include "absl/status/statusor.h"
#include "src/buffer/spill_fs.h"
#include "src/buffer/spill_notes.h"
#include "src/common/log_quote.h"
#include "src/core/log.h"

namespace agent::buffer {
namespace {

constexpr std::string_view kSuffix = ".offset";
constexpr std::string_view kTempSuffix = ".offset.tmp";
// More than the longest valid content (two 20-digit numbers, a blank and a line feed).
constexpr size_t kMaxContent = 64;

// A decimal number without sign or leading zeros, taken from the front of `text`.
bool takeNumber(std::string_view& text, uint64_t* out) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, *out);
  const size_t len = static_cast<size_t>(p - text.data());
  if (ec != std::errc() || len == 0 || (len > 1 && text.front() == '0')) return false;
  text.remove_prefix(len);
  return true;
}

// The offset and size of a progress file's content "<offset> <size>\n".
bool parseProgress(std::string_view text, uint64_t* offset, uint64_t* size) {
  if (!takeNumber(text, offset) || !text.starts_with(' ')) return false;
  text.remove_prefix(1);
  return takeNumber(text, size) && text == "\n";
}

// Why a progress file cannot be used, or empty when it says where to resume; positions `reader`.
std::string resumeAt(const std::string& spillPath, common::LineReader& reader, uint64_t* at) {
  *at = 0;
  SpillFs& fs = spillFs();
  auto text = fs.ReadSmall(ProgressPath(spillPath), kMaxContent);
  if (!text.ok()) {
    if (absl::IsNotFound(text.status())) return "";  // never delivered in part
    return std::string(text.status().message());
  }
  uint64_t offset = 0, recorded = 0;
  if (!parseProgress(*text, &offset, &recorded) || offset > recorded) {
    return "malformed content " + common::QuoteForLog(*text);
  }
  auto size = fs.Size(spillPath);
  if (!size.ok()) return std::string(size.status().message());
  if (*size != recorded) {
    return "written for a file of " + std::to_string(recorded) + " bytes, this one has " +
           std::to_string(*size);
  }
  if (offset == 0) return "";
  // The offset must follow a line end, or it would cut a value in two.
  if (absl::Status st = reader.SeekTo(offset - 1); !st.ok()) return std::string(st.message());
  auto line = reader.ReadLine();
  if (!line.ok() || !line->empty() || reader.offset() != offset) {
    return "offset " + std::to_string(offset) + " is not at the start of a line";
  }
  *at = offset;
  return "";
}

}  // namespace

std::string ProgressPath(const std::string& spillPath) { return spillPath + std::string(kSuffix); }

std::string_view ProgressOwner(std::string_view name) {
  for (std::string_view suffix : {kSuffix, kTempSuffix}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      return name.substr(0, name.size() - suffix.size());
    }
  }
  return {};
}

bool IsProgressTemp(std::string_view name) {
  return name.size() > kTempSuffix.size() && name.ends_with(kTempSuffix);
}

uint64_t ResumeReplay(const std::string& spillPath, common::LineReader& reader, bool log) {
  uint64_t at = 0;
  const std::string problem = resumeAt(spillPath, reader, &at);
  if (!problem.empty()) {
    // From the first line: some values may go twice, none is skipped.
    if (absl::Status st = reader.SeekTo(0); !st.ok()) {
      core::ERRORF("[cache][ReadThroughBuff]  read file err: %v (file %s)\n", st, spillPath);
    }
    if (log && FirstNote(spillPath, "progress unusable")) {
      core::ERRORF(
          "[cache][ReadThroughBuff] progress file of %s not used (%s): the file is replayed from "
          "its first line\n",
          spillPath, problem);
    }
    return 0;
  }
  if (log && at > 0) {
    core::INFOF(
        "[cache][ReadThroughBuff] spill file %s resumed at byte %d: the lines before it were "
        "delivered earlier\n",
        spillPath, at);
  }
  return at;
}

void SaveProgress(const std::string& spillPath, uint64_t offset) {
  SpillFs& fs = spillFs();
  auto size = fs.Size(spillPath);
  absl::Status st = size.status();
  if (st.ok()) {
    st = fs.Replace(ProgressPath(spillPath),
                    std::to_string(offset) + " " + std::to_string(*size) + "\n");
  }
  if (!st.ok() && FirstNote(spillPath, "progress write")) {
    core::ERRORF(
        "[cache][ReadThroughBuff] progress of %s not recorded: %v (after a restart the file is "
        "replayed from its first line)\n",
        spillPath, st);
  }
}

void RemoveProgress(const std::string& spillPath) {
  SpillFs& fs = spillFs();
  const std::string progress = ProgressPath(spillPath);
  for (const std::string& p : {progress, progress + ".tmp"}) {
    absl::Status st = fs.Remove(p);
    if (!st.ok() && !absl::IsNotFound(st) && FirstNote(p, "remove")) {
      core::ERRORF("[cache][ReadThroughBuff]  remove file err: %v\n", st);
    }
  }
}

}  // namespace agent::buffer
