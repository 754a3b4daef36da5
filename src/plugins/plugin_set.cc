#include "src/plugins/plugin_set.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "src/common/log_quote.h"
#include "src/core/config.h"
#include "src/core/gauges.h"
#include "src/core/log.h"
#include "src/core/watch_lists.h"
#include "src/plugins/plugin_dir.h"
#include "src/plugins/plugin_stats.h"
#include "src/transport/heartbeat_client.h"

namespace agent::plugins {
namespace {

namespace fs = std::filesystem;

// The lines of the directory sweep go to standard output, not to the log.
void printLine(const char* format, const std::string& operand) {
  std::printf(format, operand.c_str());
  std::fflush(stdout);
}

// Why `dir` (a PluginDir result) must not be swept, or empty when it may be: removing every
// unlisted entry of the working directory (the agent's own files) or of "/" would wreck the host.
std::string refusedSweepDir(const std::string& dir) {
  if (dir.empty()) return "is empty";
  if (dir == "/") return "is the root directory";
  std::error_code ec;
  const fs::path real = fs::canonical(dir, ec);
  if (ec) return "";  // not there yet: the sweep creates it
  if (real == fs::path("/")) return "leads to the root directory";
  const fs::path cwd = fs::canonical(fs::current_path(ec), ec);
  if (!ec && real == cwd) return "is the working directory";
  return "";
}

// Tells whether a directory entry is named by a listed plugin: its name occurs anywhere inside the
// ScriptName text of at least one item. Exact names are looked up first; only the others are
// searched in the texts, joined by "/", which no entry name holds, so a match never spans two
// texts.
class ListedNames {
 public:
  explicit ListedNames(const orbis3::MonitorItemsResponse& resp) {
    for (const auto& item : resp.monitoritems()) {
      const std::string& text = item.scriptname();
      joined_ += text;
      joined_ += '/';
      exact_.insert(text);
      for (size_t begin = 0;;) {
        const size_t comma = text.find(',', begin);
        exact_.insert(std::string_view(text).substr(begin, comma - begin));
        if (comma == std::string::npos) break;
        begin = comma + 1;
      }
    }
  }

  bool Keeps(std::string_view name) const {
    return exact_.contains(name) || joined_.find(name) != std::string::npos;
  }

 private:
  std::unordered_set<std::string_view> exact_;  // views into the answer, which outlives this
  std::string joined_;
};

// Lists `dir` (created with its parents first) and removes the entries that no item of `resp`
// names. False when the directory cannot be listed.
bool sweepPluginDir(const std::string& dir, const orbis3::MonitorItemsResponse& resp) {
  std::error_code ec;
  fs::create_directories(dir, ec);  // a failure shows in the listing
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    printLine("[cron][syncMinePlugins] Read dir error: %s\n", dir);
    return false;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const bool readFailed = errno != 0;
  if (readFailed) {
    ::closedir(d);
    printLine("[cron][syncMinePlugins] Read dir error: %s\n", dir);
    return false;
  }
  const ListedNames listed(resp);
  const int fd = ::dirfd(d);
  for (const std::string& name : names) {
    if (listed.Keeps(name)) continue;
    // Relative to the open directory and without following a symlink: a link is removed itself,
    // never what it points to; a sub-directory only when it is empty.
    struct stat st {};
    int flags = 0;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      flags = AT_REMOVEDIR;
    }
    if (::unlinkat(fd, name.c_str(), flags) == 0) {
      printLine("[cron][syncMinePlugins] Succeed to delete file: %s\n", name);
    } else {
      printLine("[cron][syncMinePlugins] Fail to delete file: %s\n", name);
    }
  }
  ::closedir(d);
  return true;
}

}  // namespace

PluginSet::PluginSet(common::Timer& timer, common::WorkerPool& pluginPool, PluginRunFn run)
    : timer_(timer), pool_(pluginPool), run_(std::move(run)) {}

std::unique_ptr<PluginScheduler> PluginSet::NewPluginScheduler(
    std::shared_ptr<orbis3::MonitorItem> item) {
  if (item->frequency() <= 0) item->set_frequency(kDefaultPluginFrequency);
  return std::make_unique<PluginScheduler>(std::move(item), timer_, pool_, run_);
}

void PluginSet::AddNewPlugins(const PluginItems& set) {
  for (const auto& [key, item] : set) {
    if (plugins_.contains(key)) continue;
    plugins_[key] = item;
    auto scheduler = NewPluginScheduler(item);
    PluginScheduler* s = scheduler.get();
    schedulers_[key] = std::move(scheduler);
    s->Schedule();
  }
}

void PluginSet::DelNoUsePlugins(const PluginItems& set) {
  std::vector<std::string> gone;
  for (const auto& [key, item] : plugins_) {
    if (!set.contains(key)) gone.push_back(key);
  }
  for (const std::string& key : gone) deletePlugin(key);
}

void PluginSet::ClearAllPlugins() {
  std::vector<std::string> keys;
  keys.reserve(plugins_.size());
  for (const auto& [key, item] : plugins_) keys.push_back(key);
  for (const std::string& key : keys) deletePlugin(key);
}

void PluginSet::deletePlugin(const std::string& key) {
  if (auto it = schedulers_.find(key); it != schedulers_.end()) {
    it->second->Stop();
    schedulers_.erase(it);
  }
  plugins_.erase(key);
}

void PluginSet::syncMinePlugins() {
  const auto cfg = core::Config();
  auto resp = transport::MinePlugins(cfg->ip);
  if (!resp.ok()) return;  // logged by the call; everything stays as it is

  core::SetMonitorProcesses(
      core::MonitorProcessList(resp->monitorprocesses().begin(), resp->monitorprocesses().end()));
  core::SetPorts(core::PortList(resp->monitorports().begin(), resp->monitorports().end()));

  const std::string dir = PluginDir(cfg->Plugin.dir);
  if (std::string why = refusedSweepDir(dir); !why.empty()) {
    core::ERRORF("[cron][syncMinePlugins] plugin dir %s %s, not removing unlisted files in it",
                 common::QuoteForLog(cfg->Plugin.dir), why);
  } else if (!sweepPluginDir(dir, *resp)) {
    return;  // tried again at the next round
  }

  if (resp->monitoritems_size() > 0) {
    const PluginItems set = PluginSetOf(*resp);
    DelNoUsePlugins(set);
    AddNewPlugins(set);
  } else {
    core::INFO("[cron][syncMinePlugins] mine plugins is null,clear all plugins");
    ClearAllPlugins();
  }
}

PluginItems PluginSetOf(const orbis3::MonitorItemsResponse& resp) {
  PluginItems set;
  for (const auto& item : resp.monitoritems()) {
    if (item.scriptmd5().empty()) continue;
    set[item.scriptmd5()] = std::make_shared<orbis3::MonitorItem>(item);
  }
  return set;
}

void pluginsToPrometheus() {
  struct Export {
    const char* name;
    const char* help;
    PluginCounterMap (*values)();
  };
  static constexpr Export kExports[] = {
      {"sys_host_plugin_current_latency", "node plugin current latency", &GetCurrentLatencyMap},
      {"sys_host_plugin_max_latency", "node plugin max latency", &GetMaxLantencyMap},
      {"sys_host_plugin_fail_num", "node plugin fail number", &GetFailedNumMap},
  };
  for (const Export& e : kExports) {
    auto* family = core::GaugeFamily(e.name, e.help);
    if (family == nullptr) continue;
    for (const auto& [script, value] : e.values()) {
      family->Add({{"plugin", "plugin=" + script}}).Set(static_cast<double>(value));
    }
  }
}

common::MonoClock::duration SyncInterval() {
  const int64_t s = core::Config()->heartbeat.interval;
  return s <= 0 ? common::MonoClock::duration(kDefaultSyncInterval) : ClampedSeconds(s);
}

PluginSyncTasks SyncMinePlugins(common::Timer& timer, common::WorkerPool& pluginPool,
                                PluginRunFn run) {
  auto set = std::make_shared<PluginSet>(timer, pluginPool, std::move(run));
  PluginSyncTasks tasks;
  tasks.sync = timer.EachAfter(
      "plugin sync", SyncInterval(), [] { return SyncInterval(); },
      [set](std::stop_token) { set->syncMinePlugins(); }, common::Timer::kOnWorker);
  tasks.gauges = timer.EachAfter(
      "plugin gauges", common::MonoClock::duration::zero(), [] { return SyncInterval(); },
      [](std::stop_token) { pluginsToPrometheus(); }, common::Timer::kInline);
  return tasks;
}

}  // namespace agent::plugins
