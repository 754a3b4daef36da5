#include "src/buffer/spill.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "absl/status/statusor.h"
#include "src/buffer/send_retry.h"
#include "src/buffer/spill_fs.h"
#include "src/buffer/spill_line.h"
#include "src/buffer/spill_notes.h"
#include "src/buffer/spill_progress.h"
#include "src/common/clock.h"
#include "src/common/log_quote.h"
#include "src/core/buffer_stats.h"
#include "src/core/config.h"
#include "src/core/log.h"
#include "src/transport/wire_json.h"

namespace agent::buffer {
namespace {

using core::ERRORF;

constexpr auto kFileStateTtl = std::chrono::seconds(3600);
constexpr auto kFileStateSweep = std::chrono::seconds(36000);
constexpr auto kRefillGap = std::chrono::seconds(1);
// The notes of an entry whose name is not a spill file's, logged once while it stays by the refill
// and once by the choice of a file to append to.
constexpr std::string_view kInvalidNameNote = "invalid name";
constexpr std::string_view kInvalidNameStoreNote = "invalid name (store)";
// Bytes gathered before one write to a spill file: whole lines only, so a failed write loses whole
// values, and few enough system calls that writing costs little next to encoding.
constexpr size_t kWriteBuffer = 64 * 1024;

// Serialises every store of the process, so two batches never interleave in one file.
ABSL_CONST_INIT absl::Mutex gStoreMu(absl::kConstInit);

// Newest replayable file of each directory at the start of its current refill pass.
ABSL_CONST_INIT absl::Mutex gLatestMu(absl::kConstInit);
std::map<std::string, int64_t>* gLatestByDir ABSL_GUARDED_BY(gLatestMu) = nullptr;

void setLatest(const std::string& directory, int64_t n) {
  {
    absl::MutexLock lock(&gLatestMu);
    if (gLatestByDir == nullptr) gLatestByDir = new std::map<std::string, int64_t>();
    (*gLatestByDir)[directory] = n;
  }
  core::LatestFileName.store(n);
}

int64_t latestOf(const std::string& directory) {
  absl::MutexLock lock(&gLatestMu);
  if (gLatestByDir == nullptr) return 0;
  auto it = gLatestByDir->find(directory);
  return it == gLatestByDir->end() ? 0 : it->second;
}

// Null entries of a batch of samples are not values; every text sample is one.
bool present(const MetricValuePtr& v) { return v != nullptr; }
bool present(const StringValue&) { return true; }

template <typename T>
size_t countValues(std::span<const T> batch) {
  return static_cast<size_t>(
      std::count_if(batch.begin(), batch.end(), [](const T& v) { return present(v); }));
}

// Appends the spill line of one value; a value that cannot be encoded gives an empty line.
void appendLine(const MetricValuePtr& v, std::string* out) { AppendSpillLine(*v, out); }
void appendLine(const StringValue& v, std::string* out) {
  // A text sample has no number that could fail to encode.
  if (auto json = transport::MessageToJson(v); json.ok()) out->append(*json);
  out->push_back('\n');
}

std::string textOf(const MetricValuePtr& v) { return transport::MessageToText(*v); }
std::string textOf(const StringValue& v) { return transport::MessageToText(v); }

// Decodes one spill line into a reusable slot.
absl::Status decodeInto(std::string_view line, MetricValuePtr& slot) {
  if (slot == nullptr) slot = std::make_unique<MetricValue>();
  return DecodeSpillLine(line, slot.get());
}
absl::Status decodeInto(std::string_view line, StringValue& slot) {
  return transport::JsonToMessage(line, &slot);
}

SendRoute refillRoute(std::string_view kind) {
  return kind == kGrayKind ? SendRoute::kRefillGray : SendRoute::kRefill;
}

// A spill file's number. Only the canonical decimal form the agent writes is accepted ("0", no
// leading zeros or plus sign), so that the number always names the file back.
absl::StatusOr<int64_t> parseFileName(const std::string& name) {
  auto invalid = [&](std::string_view why) { return absl::InvalidArgumentError(std::string(why)); };
  std::string_view digits = name;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return invalid("not a decimal integer");
  }
  if (digits.size() > 1 && digits.front() == '0') return invalid("not a decimal integer");
  if (name == "-0") return invalid("not a decimal integer");
  int64_t n = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (ec != std::errc() || p != name.data() + name.size()) return invalid("value out of range");
  return n;
}

// True for the progress file of a spill file (or its temporary): it belongs to the directory.
bool isProgressName(const std::string& name) {
  std::string_view owner = ProgressOwner(name);
  return !owner.empty() && parseFileName(std::string(owner)).ok();
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// now - n, saturated: a name far in the past is very old, one far in the future very young.
int64_t ageOf(int64_t now, int64_t n) {
  int64_t age;
  if (__builtin_sub_overflow(now, n, &age)) {
    return n < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return age;
}

// The values a spill file holds that were not delivered yet: its non-empty lines within
// kMaxSpillLine after those its progress file counts as delivered. -1 when it cannot be read.
int64_t valuesIn(const std::string& path) {
  auto reader = spillFs().OpenRead(path);
  if (!reader.ok()) return -1;
  (*reader)->set_max_line(kMaxSpillLine);
  ResumeReplay(path, **reader, /*log=*/false);
  int64_t n = 0;
  for (;;) {
    auto line = (*reader)->ReadLine();
    if (line.ok()) {
      if (!line->empty()) ++n;
      continue;
    }
    if (common::IsEof(line.status())) return n;
    if (!common::IsLineTooLong(line.status())) return -1;
  }
}

// The file name for a log line: the name of an entry is outside input.
std::string quotedName(const std::string& name) { return common::QuoteForLog(name); }

}  // namespace

common::ExpiringMap<std::string, std::shared_ptr<FileStateLock>>& FileStateMap() {
  static common::ExpiringMap<std::string, std::shared_ptr<FileStateLock>> m;
  return m;
}

void ModifyFileState(const std::string& name, FileOperate state) {
  auto entry = FileStateMap().GetOrCreate(
      name,
      [&] {
        auto e = std::make_shared<FileStateLock>();
        e->FileName = name;
        return e;
      },
      kFileStateTtl);
  absl::MutexLock lock(&entry->mu);
  entry->IsWriting = state;
}

bool GetFileState(const std::string& name) {
  auto entry = FileStateMap().Get(name);
  if (!entry.has_value()) return false;
  absl::MutexLock lock(&(*entry)->mu);
  return (*entry)->IsWriting;
}

bool PathExists(const std::string& path) { return spillFs().Exists(path); }

std::string StringSpillDir(const std::string& datadir) {
  if (datadir.empty()) return "";  // no spill directory: stores fail as the others do
  std::string base = datadir;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + std::string(kStringKind);
}

absl::Status CreateFile(const std::string& path) { return spillFs().CreateFile(path); }

namespace {

std::string dataFileName(const std::string& directory, StoreLog log) {
  const bool report = log == StoreLog::kReport;
  SpillFs& fs = spillFs();
  const int64_t now = common::NowUnix();
  const std::string candidate = directory + "/" + std::to_string(now);
  if (!fs.Exists(directory)) {
    if (absl::Status st = fs.MkdirAll(directory); !st.ok()) {
      if (report) ERRORF("[cache][getDataFileName] Create directory: %s, err: %v\n", directory, st);
      return "";
    }
  }
  auto names = fs.List(directory);
  if (!names.ok()) {
    if (report) ERRORF("[cache][getDataFileName] Find data dir err: %v\n", names.status());
    return "";
  }
  bool any = false;
  int64_t newest = 0;
  for (const std::string& name : *names) {
    auto n = parseFileName(name);
    if (!n.ok()) {
      if (isProgressName(name)) continue;
      if (report && FirstNote(directory + "/" + name, kInvalidNameStoreNote)) {
        ERRORF("[cache][getDataFileName] Invalid file Name: %s, err: %v\n", quotedName(name),
               n.status());
      }
      continue;
    }
    if (!any || *n > newest) newest = *n;
    any = true;
  }
  if (any && ageOf(now, newest) <= core::Config()->resend.splittime) {
    return std::to_string(newest);
  }
  if (absl::Status st = CreateFile(candidate); !st.ok()) {
    if (report) ERRORF("[cache][getDataFileName] Create file %s err: %v\n", candidate, st);
    return "";
  }
  core::storeTimeStamp.store(now);
  return std::to_string(now);
}

}  // namespace

std::string getDataFileName(const std::string& directory) {
  return dataFileName(directory, StoreLog::kReport);
}

absl::Status StoreThroughBuff(const std::string& path, std::span<const MetricValuePtr> batch,
                              size_t* unwritten) {
  StoreOutcome out;
  absl::Status st = StoreThroughBuff(path, batch, &out);
  if (unwritten != nullptr) *unwritten = out.unwritten;
  return st;
}

namespace {

template <typename T>
absl::Status storeLines(const std::string& path, std::span<const T> batch, StoreOutcome* out,
                        StoreLog log) {
  StoreOutcome local;
  StoreOutcome& res = out != nullptr ? *out : local;
  res = StoreOutcome();
  const bool report = log == StoreLog::kReport;
  const std::string name = baseName(path);
  if (!name.empty()) ModifyFileState(name, Lock);
  absl::Cleanup unlock = [&] {
    if (!name.empty()) ModifyFileState(name, UnLock);
  };
  auto notWritten = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (!present(batch[i])) continue;
      ++res.unwritten;
      res.unwrittenAt.push_back(i);
    }
  };
  auto file = spillFs().OpenAppend(path);
  if (!file.ok()) {
    if (report) {
      ERRORF("[cache][storeThroughBuff] failed to open write file: %v\n", file.status());
    }
    notWritten(0, batch.size());
    return file.status();
  }
  absl::Status first;
  std::string buf;
  buf.reserve(kWriteBuffer + 1024);
  size_t chunkStart = 0;  // index of the first value held in buf
  size_t overLong = 0;
  size_t firstOverLong = 0;
  auto flush = [&](size_t end) {
    if (!buf.empty()) {
      absl::Status st = (*file)->Append(buf);
      if (!st.ok()) {
        notWritten(chunkStart, end);
        if (first.ok()) first = st;
      }
      buf.clear();
    }
    chunkStart = end;
  };
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!present(batch[i])) continue;
    const size_t start = buf.size();
    appendLine(batch[i], &buf);
    if (buf.size() - start - 1 > kMaxSpillLine) {
      // The refill would skip the line: written as a value that cannot be encoded.
      buf.resize(start);
      buf.push_back('\n');
      if (overLong++ == 0) firstOverLong = i;
    }
    if (buf.size() >= kWriteBuffer) flush(i + 1);
  }
  flush(batch.size());
  if (absl::Status st = (*file)->Close(); !st.ok()) {
    if (report) ERRORF("[cache][storeThroughBuff] close file err: %v\n", st);
    if (first.ok()) first = st;
  }
  // Values written as empty lines are lost whatever the caller does with a failure: always logged.
  if (overLong > 0) {
    ERRORF(
        "[cache][storeThroughBuff] %d values longer than %d bytes written to %s as empty lines, "
        "the first: %s\n",
        overLong, kMaxSpillLine, path, common::QuoteForLog(textOf(batch[firstOverLong])));
  }
  if (report && !res.unwrittenAt.empty()) {
    // One line for the whole batch, however many values it holds.
    ERRORF(
        "[cache][storeThroughBuff] Write data: %v error: %v (%d of %d values not written to %s)\n",
        common::QuoteForLog(textOf(batch[res.unwrittenAt.front()])), first, res.unwritten,
        countValues(batch), path);
  }
  return first;
}

}  // namespace

absl::Status StoreThroughBuff(const std::string& path, std::span<const MetricValuePtr> batch,
                              StoreOutcome* out, StoreLog log) {
  return storeLines(path, batch, out, log);
}

absl::Status StoreThroughBuff(const std::string& path, std::span<const StringValue> batch,
                              StoreOutcome* out, StoreLog log) {
  return storeLines(path, batch, out, log);
}

absl::Status StoreBatch(const std::string& directory, std::span<const MetricValuePtr> batch,
                        size_t* unwritten) {
  StoreOutcome out;
  absl::Status st = StoreBatch(directory, batch, &out);
  if (unwritten != nullptr) *unwritten = out.unwritten;
  return st;
}

namespace {

template <typename T>
absl::Status storeBatch(const std::string& directory, std::span<const T> batch, StoreOutcome* out,
                        StoreLog log) {
  absl::MutexLock lock(&gStoreMu);
  const int64_t now = common::NowUnix();
  const int64_t ts = core::storeTimeStamp.load();
  std::string name;
  // The newest file made is shared by both directories; it is used while it is young, unless
  // this directory does not exist yet (then the directory is made with a file of its own).
  if (ts != 0 && ageOf(now, ts) <= core::Config()->resend.splittime &&
      spillFs().Exists(directory)) {
    name = std::to_string(ts);
  } else {
    name = dataFileName(directory, log);
    if (name.empty()) {
      if (out != nullptr) {
        *out = StoreOutcome();
        for (size_t i = 0; i < batch.size(); ++i) {
          if (!present(batch[i])) continue;
          ++out->unwritten;
          out->unwrittenAt.push_back(i);
        }
      }
      return absl::UnavailableError("no spill file available in " + directory);
    }
  }
  return storeLines(directory + "/" + name, batch, out, log);
}

}  // namespace

absl::Status StoreBatch(const std::string& directory, std::span<const MetricValuePtr> batch,
                        StoreOutcome* out, StoreLog log) {
  return storeBatch(directory, batch, out, log);
}

absl::Status StoreBatch(const std::string& directory, std::span<const StringValue> batch,
                        StoreOutcome* out, StoreLog log) {
  return storeBatch(directory, batch, out, log);
}

std::vector<int64_t> getFileNameArr(int64_t now, const std::string& directory) {
  SpillFs& fs = spillFs();
  std::vector<int64_t> out;
  if (!fs.Exists(directory)) return out;
  std::vector<std::string> others;
  auto names = fs.List(directory, &others);
  if (!names.ok()) {
    ERRORF("[cache][getFileNameArr] Find data dir err: %v\n", names.status());
    return out;
  }
  {
    std::vector<std::string> present = *names;
    present.insert(present.end(), others.begin(), others.end());
    ForgetAbsent(directory, present);
  }
  for (const std::string& name : others) {
    // A link, directory or FIFO named like a spill file is never opened; said once.
    if (parseFileName(name).ok() && FirstNote(directory + "/" + name, "not regular")) {
      ERRORF("[cache][getFileNameArr] %s in %s is not a regular file: skipped\n", quotedName(name),
             directory);
    }
  }
  auto cfg = core::Config();
  const int64_t retention = cfg->resend.retentiontime;
  if (retention <= 0 && FirstNote(directory, "retention")) {
    ERRORF(
        "[cache][getFileNameArr] resend.retentiontime is %d: spill files in %s are not removed "
        "by age\n",
        retention, directory);
  }
  for (const std::string& name : *names) {
    auto n = parseFileName(name);
    if (!n.ok()) {
      if (isProgressName(name)) {
        // A progress file whose spill file is gone (a crash between the two removals), or a
        // temporary one left by a crash during its write, is removed.
        const std::string owner(ProgressOwner(name));
        if (IsProgressTemp(name) || !std::binary_search(names->begin(), names->end(), owner)) {
          if (absl::Status st = fs.Remove(directory + "/" + name);
              !st.ok() && FirstNote(directory + "/" + name, "remove")) {
            ERRORF("[cache][getFileNameArr]  remove file err: %v\n", st);
          }
        }
        continue;
      }
      // A foreign file stays as it is: said once, not at every pass.
      if (FirstNote(directory + "/" + name, kInvalidNameNote)) {
        ERRORF("[cache][getFileNameArr] Invalid file Name: %s, err: %v\n", quotedName(name),
               n.status());
      }
      continue;
    }
    const std::string path = directory + "/" + name;
    const int64_t age = ageOf(now, *n);
    if (retention > 0 && age > retention) {
      // Counted once: a file whose removal keeps failing is not read again at every pass.
      const int64_t values = HasNote(path, "remove by age") ? -1 : valuesIn(path);
      if (absl::Status st = fs.Remove(path); !st.ok()) {
        if (FirstNote(path, "remove by age")) {
          ERRORF("[cache][getFileNameArr]  remove file err: %v\n", st);
        }
        continue;
      }
      ForgetNotes(path);
      RemoveProgress(path);
      if (values > 0) {
        core::LostValuesNum.fetch_add(values);
        ERRORF(
            "[cache][getFileNameArr] spill file %s removed unreplayed after %d s (retention "
            "%d s): %d values lost\n",
            path, age, retention, values);
      } else if (values < 0) {
        ERRORF(
            "[cache][getFileNameArr] spill file %s removed unreplayed after %d s (retention "
            "%d s): its values are lost\n",
            path, age, retention);
      } else {
        core::INFOF(
            "[cache][getFileNameArr] spill file %s removed after %d s (retention %d s): "
            "it held no values\n",
            path, age, retention);
      }
      continue;
    }
    if (!GetFileState(name) && age > cfg->resend.splittime && !AlreadyReplayed(path)) {
      out.push_back(*n);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool sendData(std::span<MetricValuePtr> batch, std::string_view kind, const Pauses& pauses) {
  return SendWithRetries(batch, refillRoute(kind), pauses);
}

bool checkLatestFileChange(const std::string& directory) {
  auto arr = getFileNameArr(common::NowUnix(), directory);
  return !arr.empty() && arr.back() != latestOf(directory);
}

namespace {

// One refill call of a batch read from a spill file of `kind`.
bool refillSend(std::span<MetricValuePtr> batch, std::string_view kind, const Pauses& pauses) {
  return sendData(batch, kind, pauses);
}
bool refillSend(std::span<StringValue> batch, std::string_view, const Pauses& pauses) {
  return SendWithRetries(std::span<const StringValue>(batch), SendRoute::kRefillString, pauses);
}

template <typename T>
bool persistentSendOf(std::span<T> batch, std::string_view kind, int64_t bound,
                      const std::string& directory, const Pauses& pauses) {
  for (;;) {
    if (checkLatestFileChange(directory)) return false;
    if (pauses.stopped()) return false;
    pauses.Seconds(bound);
    if (pauses.stopped()) return false;
    if (refillSend(batch, kind, pauses)) return true;
  }
}

template <typename T>
bool replayLinesOf(common::LineReader& reader,
                   const std::function<bool(std::span<T>, bool)>& deliver,
                   const std::string& path) {
  reader.set_max_line(kMaxSpillLine);
  // Slots are reused from batch to batch: decoding into a cleared message keeps its buffers.
  std::vector<T> slots;
  slots.reserve(kRefillBatch);
  size_t n = 0;
  int64_t lineNo = 0;
  for (;;) {
    auto line = reader.ReadLine();
    ++lineNo;
    if (!line.ok()) {
      if (common::IsEof(line.status())) break;
      if (common::IsLineTooLong(line.status())) {
        // Skipped as it was read: only its head was kept.
        core::UnmarshalFailedNum.fetch_add(1);
        ERRORF(
            "[receiver][ReadThroughBuff] unmarshal failed, content: %s, err=%s (file %s, line "
            "%d)\n",
            common::QuoteForLog(reader.LongLineHead()), std::string(line.status().message()), path,
            lineNo);
        continue;
      }
      // The rest of the file cannot be read: keep the file, a later pass tries again.
      ERRORF("[cache][ReadThroughBuff]  read file err: %v (file %s)\n", line.status(), path);
      return false;
    }
    if (n == slots.size()) slots.emplace_back();
    if (absl::Status s = decodeInto(*line, slots[n]); !s.ok()) {
      core::UnmarshalFailedNum.fetch_add(1);
      ERRORF(
          "[receiver][ReadThroughBuff] unmarshal failed, content: %s, err=%s (file %s, line "
          "%d)\n",
          common::QuoteForLog(*line), common::QuoteForLog(std::string(s.message())), path, lineNo);
      continue;
    }
    if (++n == kRefillBatch) {
      if (!deliver(std::span<T>(slots.data(), n), false)) return false;
      n = 0;
    }
  }
  return deliver(std::span<T>(slots.data(), n), true);
}

// Replays the file at `path` as values of type T (see ReadThroughBuff).
template <typename T>
bool replayFile(const std::string& path, std::string_view kind, const Pauses& pauses) {
  auto reader = spillFs().OpenRead(path);
  if (!reader.ok()) {
    // A lasting cause (a file made unreadable) would be logged at every pass: said once.
    if (FirstNote(path, "open")) ERRORF("[cache][ReadThroughBuff]  br err: %v\n", reader.status());
    return false;
  }
  const std::string directory = dirName(path);
  common::LineReader& lines = **reader;
  // Batches delivered by an earlier pass or process are not sent again.
  ResumeReplay(path, lines);
  size_t sent = 0;
  // Each batch the service took moves the file's progress past its last line.
  auto onDelivered = [&](std::span<T> batch) {
    sent += batch.size();
    if (!batch.empty()) SaveProgress(path, lines.offset());
  };
  bool delivered = replayLinesOf<T>(
      lines,
      [&](std::span<T> batch, bool last) {
        if (refillSend(batch, kind, pauses)) {
          onDelivered(batch);
          if (!last) pauses.Seconds(kPacingBound);
          return true;
        }
        if (!persistentSendOf(batch, kind, kPacingBound, directory, pauses)) return false;
        onDelivered(batch);
        return true;
      },
      path);
  if (!delivered) return false;
  reader->reset();
  if (absl::Status s = spillFs().Remove(path); !s.ok()) {
    // Delivered whole but left on disk (a read-only directory): kept away from later passes while
    // it stays as it is, so its values are not sent again every second.
    NoteReplayed(path);
    if (FirstNote(path, "remove")) ERRORF("[cache][ReadThroughBuff]  remove file err: %v\n", s);
    core::INFOF("[cache][ReadThroughBuff] spill file %s replayed: %d values sent; not removed\n",
                path, sent);
  } else {
    ForgetNotes(path);
    RemoveProgress(path);
    core::INFOF("[cache][ReadThroughBuff] spill file %s replayed: %d values sent; removed\n", path,
                sent);
  }
  pauses.Seconds(kPacingBound);
  pauses.Millis(1000);
  return true;
}

}  // namespace

bool persistentSend(std::span<MetricValuePtr> batch, std::string_view kind, int64_t bound,
                    const std::string& directory, const Pauses& pauses) {
  return persistentSendOf(batch, kind, bound, directory, pauses);
}

bool ReplayLines(common::LineReader& reader,
                 const std::function<bool(std::span<MetricValuePtr>, bool)>& deliver,
                 const std::string& path) {
  return replayLinesOf<MetricValuePtr>(reader, deliver, path);
}

bool ReadThroughBuff(const std::string& path, std::string_view kind, const Pauses& pauses) {
  if (kind == kStringKind) return replayFile<StringValue>(path, kind, pauses);
  return replayFile<MetricValuePtr>(path, kind, pauses);
}

int fillPass(const std::string& directory, std::string_view kind, const Pauses& pauses) {
  auto arr = getFileNameArr(common::NowUnix(), directory);
  if (arr.empty()) return 0;
  setLatest(directory, arr.back());
  int done = 0;
  for (auto it = arr.rbegin(); it != arr.rend(); ++it) {
    if (pauses.stopped()) break;
    if (!ReadThroughBuff(directory + "/" + std::to_string(*it), kind, pauses)) break;
    ++done;
  }
  return done;
}

common::Timer::TaskId FillPointTimmer(common::Timer& timer, std::string directory,
                                      std::string kind) {
  // The flags of the whole process are swept by one task, on the timer of the first refill.
  static std::atomic<bool> sweepRegistered{false};
  if (!sweepRegistered.exchange(true)) {
    FileStateMap().SweepEvery(timer, kFileStateSweep);
  }
  common::MonoClock* clock = &timer.clock();
  common::Timer::TaskId id = timer.EachAfter(
      "refill " + directory, kRefillGap, kRefillGap,
      [directory, kind = std::move(kind), clock](std::stop_token st) {
        fillPass(directory, kind, Pauses(st, *clock));
      },
      common::Timer::kOnWorker);
  // An absent or empty spill directory (the usual case) has nothing to replay: the pass is not
  // handed to a worker at all. A directory that cannot be listed, or holds other entries, still
  // gets its pass, which logs.
  timer.SetReady(id, [directory] {
    SpillFs& fs = spillFs();
    if (!fs.Exists(directory)) return false;
    std::vector<std::string> others;
    auto names = fs.List(directory, &others);
    return !names.ok() || !names->empty() || !others.empty();
  });
  return id;
}

}  // namespace agent::buffer
