// Keeping a plugin's script files present and matching their MD5 sums: a file that is missing or
// whose sum differs is fetched over HTTP from the plugin's download prefix, verified and put in
// place. A file is always written to a temporary name in the plugin directory and renamed over the
// target, so a half-written file is never executed and a running script is never rewritten.
// Thread-safety: every function may be called from any task; two tasks working on the same file
// name each write their own temporary file, and the last rename wins.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace agent::plugins {

// False for a name that would leave its directory or name no file of it: empty, ".", "..", or
// holding "/" or a NUL byte.
bool ValidScriptName(std::string_view name);

// The MD5 sum of the file at `path` as lower-case hex.
absl::StatusOr<std::string> FileMd5Hex(const std::string& path);
// The MD5 sum of `data` as lower-case hex.
std::string Md5Hex(std::string_view data);

// Makes sure dir + name exists with the MD5 sum `md5` (compared exactly), downloading it from
// domain + name when missing or different, and sets its mode to 0755.
absl::Status checkScript(const std::string& domain, const std::string& dir, const std::string& name,
                         const std::string& md5);

// Fetches domain + name, checks the body's MD5 against `md5` (hex letters in any case) and stores
// it as dir + name with mode 0755. The body is written to a temporary file beside the target as it
// arrives, its MD5 computed on the way, so a download costs no memory of its size; the temporary
// file is removed and the target left as it was when the fetch or the check fails.
absl::Status downloadScript(const std::string& domain, const std::string& dir,
                            const std::string& name, const std::string& md5);

// The bounds of one download: the whole transfer's time and the body's size.
struct DownloadLimits {
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
  size_t max_body = size_t{64} << 20;
};
// Replaces the bounds (tests); a default-constructed value restores the real ones.
void SetDownloadLimitsForTest(const DownloadLimits& limits);

}  // namespace agent::plugins
