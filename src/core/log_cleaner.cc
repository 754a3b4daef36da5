#include "src/core/log_cleaner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "src/core/log.h"

namespace agent::core {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kDefaultLogSizeMb = 50;
constexpr auto kCleanPeriod = std::chrono::seconds(600);
// Prefix and date digits of a log file name.
constexpr size_t kNameHead = 13;

void removeLog(const std::string& path) {
  std::error_code ec;
  if (fs::remove(path, ec) && !ec) {
    INFOF("[cron][CleanLog] remove log %s success", path);
    return;
  }
  // A file that vanished since the listing is reported like any other failed deletion.
  if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  ERRORF("[cron][CleanLog] remove log %s failed: %s", path, "remove " + path + ": " + ec.message());
}

}  // namespace

double LogFileIndex(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  if (base.size() <= kNameHead) return 0;
  std::string_view digits = base.substr(kNameHead);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return v;
}

int64_t LogFileBudget(const LogConfig& log) {
  const int64_t size = log.logsize <= 0 ? kDefaultLogSizeMb : log.logsize;
  return log.logtotalsize / size;
}

void cleanLog() {
  const auto cfg = Config();
  const LogConfig& log = cfg->log;
  if (log.logprefix.empty()) return;
  // At least an hour, whatever the file says.
  const int64_t retention = SettingInForce<int64_t>("log.logretention", *cfg);

  std::error_code ec;
  const fs::path dir = fs::absolute(log.logdir.empty() ? "log" : log.logdir, ec);
  if (ec) {
    ERROR("[cron][CleanLog] can not get absolute path of log", ec.message());
    return;
  }
  fs::directory_iterator it(dir, ec);
  if (ec) {
    ERROR("[cron][CleanLog] read log dir failed:", "open " + dir.string() + ": " + ec.message());
    return;
  }

  const int64_t cutoff = static_cast<int64_t>(std::time(nullptr)) - retention;
  std::vector<std::pair<std::string, double>> kept;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(log.logprefix, 0) != 0) continue;
    const std::string path = it->path().string();
    struct stat st {};
    // An entry that went since the listing has nothing left to clean.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    if (static_cast<int64_t>(st.st_mtime) < cutoff) {
      removeLog(path);
      continue;
    }
    kept.emplace_back(path, LogFileIndex(name));
  }
  if (ec) {
    ERROR("[cron][CleanLog] read log dir failed:",
          "readdirent " + dir.string() + ": " + ec.message());
    return;
  }

  const int64_t budget = LogFileBudget(log);
  if (budget >= static_cast<int64_t>(kept.size())) return;
  double max = 0;
  for (const auto& [path, idx] : kept) max = std::max(max, idx);
  for (const auto& [path, idx] : kept) {
    if (max - idx > static_cast<double>(budget)) removeLog(path);
  }
}

common::Timer::TaskId CleanLog(common::Timer& timer) {
  return timer.Every(
      "clean log", std::chrono::seconds(0), kCleanPeriod, [](std::stop_token) { cleanLog(); },
      common::Timer::kOnWorker);
}

}  // namespace agent::core
