/*
 * Extracts the fields of one line from a text: the first line in mode 0, the hard open-file limit
 * for "*" in mode 1. getSysOpenFileStat reads the file and hands its text to ParseSysOpenFileStat.
 */
#include "src/sys/open_files.h"

#include "src/common/file.h"
#include "src/sys/parse.h"

namespace agent::sys {
namespace {

constexpr std::string_view kLimitUnableText =
    "/etc/security/limits.conf is commented, limit unable";

std::vector<std::string> toStrings(const std::vector<std::string_view>& f) {
  return std::vector<std::string>(f.begin(), f.end());
}

}  // namespace

absl::Status LimitUnable() { return absl::NotFoundError(std::string(kLimitUnableText)); }

// Equality covers code and message, so a not-found error with another text does not match.
bool IsLimitUnable(const absl::Status& s) { return s == LimitUnable(); }

absl::StatusOr<std::vector<std::string>> ParseSysOpenFileStat(std::string_view text, int mode) {
  if (mode != 0 && mode != 1) return absl::InvalidArgumentError("bad mode");
  std::vector<std::string_view> fields;
  bool found = false;
  bool any = false;
  ForEachLine(text, [&](std::string_view line) {
    // Later lines are still visited; returning here keeps fields at the line that matched.
    if (found) return;
    if (mode == 0) {
      if (any) return;
      any = true;
      SplitFields(line, fields);
      found = true;
      return;
    }
    SplitFields(line, fields);
    // "* hard nofile 65535" matches; "#* hard nofile 65535" does not, as its first field is "#*".
    if (fields.size() == 4 && fields[0] == "*" && fields[1] == "hard" && fields[2] == "nofile") {
      found = true;
    }
  });
  if (found) return toStrings(fields);
  if (mode == 1) return LimitUnable();
  return absl::InvalidArgumentError("bad mode");  // an empty file has no first line
}

absl::StatusOr<std::vector<std::string>> getSysOpenFileStat(const std::string& path, int mode) {
  auto text = common::ToString(path);
  if (!text.ok()) return text.status();
  return ParseSysOpenFileStat(*text, mode);
}

}  // namespace agent::sys
