/*
 * Keeps the process-wide map from short service names to instance records read from ZooKeeper, and
 * answers lookups from it. Data comes in through FetchZkName and FetchZkListName, which list a
 * service path, read and parse its children, and hand the usable ones to SetNameBatch. Two drivers
 * keep it fresh: a fired watch queues another FetchZkName, and a timer task polls through
 * refreshNames. The cache has its own reader-writer lock, while the watch and refresh bookkeeping
 * sits behind a separate mutex. A timer has to be set before a watched fetch, or its watch is not
 * followed.
 */
#include "src/transport/name_service.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "src/common/tasks.h"

#include "absl/strings/str_cat.h"
#include "src/common/log_quote.h"
#include "src/common/random.h"
#include "src/core/log.h"
#include "src/transport/zk_conn.h"

namespace agent::transport {

using core::ERROR;
using core::ERRORF;

NameContainer& nameContainer() {
  static NameContainer* c = new NameContainer();  // lives for the whole process
  return *c;
}

void ResetNameContainerForTest() {
  NameContainer& c = nameContainer();
  std::unique_lock lock(c.mu);
  c.MapNNC.clear();
  c.MapNameValues.clear();
}

std::string NameContainerInfo() {
  NameContainer& c = nameContainer();
  std::shared_lock lock(c.mu);
  std::string out = "MapNNC:map[";
  bool first = true;
  // Records stay in MapNNC after their instance has gone, so this part can show paths that no
  // short name lists any more.
  for (const auto& [path, nnc] : c.MapNNC) {
    if (!first) out += ' ';
    first = false;
    out += path + ":{" + nnc.ShortDebugString() + "}";
  }
  out += "] MapNameValues:map[";
  first = true;
  for (const auto& [name, paths] : c.MapNameValues) {
    if (!first) out += ' ';
    first = false;
    out += name + ":[";
    for (size_t i = 0; i < paths.size(); ++i) {
      if (i > 0) out += ' ';
      out += paths[i];
    }
    out += ']';
  }
  out += ']';
  return out;
}

NameTable BuildNameTable(const core::GlobalConfig& cfg) {
  NameTable t;
  t[kTransferNs] = cfg.transfer.ns;
  t[kHeartbeatNs] = cfg.heartbeat.ns;
  // Each round fetches every entry of the table, so an unset gray path has to be left out, or an
  // empty path would be listed.
  if (!cfg.transfer.gray.empty()) t[kTransferGray] = cfg.transfer.gray;
  return t;
}

void SetNameBatch(const std::string& shortName, const std::vector<std::string>& fullPaths,
                  const std::vector<orbis3::NameNodeContent>& contents) {
  NameContainer& c = nameContainer();
  std::unique_lock lock(c.mu);
  // operator[] creates the entry even when the inputs are empty. GetName then reports a list
  // without instances rather than a name that was never fetched.
  std::vector<std::string>& list = c.MapNameValues[shortName];
  list.clear();
  if (fullPaths.empty() || contents.empty()) return;
  const size_t n = std::min(fullPaths.size(), contents.size());
  list.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Record and list change under one exclusive lock, so a lookup cannot see a new path before
    // its record.
    c.MapNNC[fullPaths[i]] = contents[i];
    list.push_back(fullPaths[i]);
  }
}

absl::StatusOr<std::pair<std::string, uint32_t>> GetName(std::string_view shortName) {
  NameContainer& c = nameContainer();
  std::shared_lock lock(c.mu);
  auto it = c.MapNameValues.find(std::string(shortName));
  if (it == c.MapNameValues.end()) return absl::NotFoundError("shortname to zk node empty");
  const std::vector<std::string>& list = it->second;
  if (list.empty()) return absl::NotFoundError("shortname length to zk node empty");
  int64_t pick = common::RandInt(static_cast<int64_t>(list.size()));
  if (pick < 0 || pick >= static_cast<int64_t>(list.size())) pick = 0;  // a bad test source
  const std::string& full = list[static_cast<size_t>(pick)];
  if (full.empty()) {
    ERRORF("[name_container]no full name for short name %s", common::QuoteForLog(shortName));
    return absl::NotFoundError("no full name");
  }
  auto nit = c.MapNNC.find(full);
  if (nit == c.MapNNC.end()) {
    ERRORF("[name_container]no name node content for full name %s", common::QuoteForLog(full));
    return absl::NotFoundError("no name node");
  }
  // The address is copied out, so it stays valid once the lock is released and a later fetch
  // rewrites the record.
  return std::make_pair(nit->second.ip(), nit->second.port());
}

std::optional<std::pair<std::string, uint32_t>> GetInstance(std::string_view shortName) {
  auto r = GetName(shortName);
  if (!r.ok()) {
    ERROR(r.status());
    return std::nullopt;
  }
  return *std::move(r);
}

absl::StatusOr<std::vector<orbis3::NameNodeContent>> GetNameBatch(std::string_view shortName) {
  NameContainer& c = nameContainer();
  std::shared_lock lock(c.mu);
  auto it = c.MapNameValues.find(std::string(shortName));
  if (it == c.MapNameValues.end()) return absl::NotFoundError("shortname to zk node empty");
  if (it->second.empty()) return absl::NotFoundError("shortname length to zk node empty");
  std::vector<orbis3::NameNodeContent> out;
  out.reserve(it->second.size());
  for (const std::string& full : it->second) {
    auto nit = c.MapNNC.find(full);
    if (nit == c.MapNNC.end()) {
      // An empty address with port 0 takes the place of a missing record, so the result keeps one
      // element per listed path, in list order.
      orbis3::NameNodeContent empty;
      empty.set_ip("");
      empty.set_port(0);
      out.push_back(std::move(empty));
    } else {
      out.push_back(nit->second);
    }
  }
  return out;
}

absl::StatusOr<orbis3::NameNodeContent> parseNameNode(const std::string& data) {
  orbis3::NameNodeContent nnc;
  // The partial parse keeps the protobuf library from printing its own complaint.
  if (!nnc.ParsePartialFromString(data)) {
    return absl::InvalidArgumentError("proto: cannot parse invalid wire-format data");
  }
  // The partial parse accepts a record with required fields unset, so they are checked separately,
  // before the port and address are judged.
  if (!nnc.IsInitialized()) {
    return absl::InvalidArgumentError("proto: required field not set: " +
                                      nnc.InitializationErrorString());
  }
  // A port beyond 16 bits would wrap when dialled (70000 dials 4464), and a host name would be
  // resolved through DNS on every dial: neither is a record a registered instance writes.
  if (nnc.port() < 1 || nnc.port() > 65535) {
    return absl::InvalidArgumentError(absl::StrCat("port ", nnc.port(), " out of range 1-65535"));
  }
  // An in6_addr has room for the result of either family. Only the return value of inet_pton is
  // used; 1 means a valid literal.
  in6_addr scratch;
  if (inet_pton(AF_INET, nnc.ip().c_str(), &scratch) != 1 &&
      inet_pton(AF_INET6, nnc.ip().c_str(), &scratch) != 1) {
    return absl::InvalidArgumentError("ip " + common::QuoteForLog(nnc.ip()) +
                                      " is not an IP address");
  }
  return nnc;
}

namespace {

// The watch chain: each armed watch, once it fires, hands one follow-up fetch to the task pool,
// and that fetch arms the next watch. No thread waits for a watch.
struct Tasks {
  std::mutex mu;
  std::condition_variable cv;         // a follow-up fetch ended
  common::Timer* timer = nullptr;     // guarded by mu: runs the follow-ups and the refresh
  common::Timer::TaskId refresh = 0;  // guarded by mu
  uint64_t generation = 0;            // guarded by mu: bumped when tests stop the service
  size_t armed = 0;                   // guarded by mu: watches armed and not yet followed up
  size_t fetching = 0;                // guarded by mu: follow-up fetches queued or running
  bool running = false;               // guarded by mu: InitNameService has run
};

Tasks& tasks() {
  static Tasks* t = new Tasks();
  return *t;
}

// Counts the watch as armed and attaches the callback that turns its firing into a worker pass.
// The lock is released before OnFire because the callback takes the same mutex and would deadlock
// if it ran inside that call.
void startWatchTask(const std::string& connText, const std::string& shortName,
                    const std::string& path, std::shared_ptr<ZkWatch> watch) {
  Tasks& t = tasks();
  uint64_t gen;
  {
    std::lock_guard lock(t.mu);
    if (t.timer == nullptr) return;
    gen = t.generation;
    // Counted before the callback is attached, since the callback subtracts 1 and an unsigned 0
    // would wrap.
    ++t.armed;
  }
  // Runs on the client's thread: only hands the follow-up on.
  watch->OnFire([connText, shortName, path, gen](const ZkEvent& ev) {
    Tasks& t = tasks();
    std::lock_guard lock(t.mu);
    if (gen != t.generation || t.timer == nullptr) return;
    // Both counters move under one lock hold, so ActiveWatchTasksForTest cannot miss the watch in
    // between.
    --t.armed;
    ++t.fetching;
    t.timer->After(
        "name watch", std::chrono::seconds(0),
        [connText, shortName, path, gen, ev](std::stop_token) {
          Tasks& t = tasks();
          {
            // The lock covers just this check: the fetch below takes the mutex again, through
            // startWatchTask, when it arms the next watch.
            std::lock_guard lock(t.mu);
            if (gen != t.generation) return;
          }
          core::INFO("cat watcher", ev.ToString());
          // Fetching again arms the next watch; its error ends this chain and is
          // dropped.
          (void)FetchZkName(connText, shortName, path);
          std::lock_guard lock(t.mu);
          // Checked a second time because a stop may have come during the fetch and set the count
          // to 0; subtracting from that would wrap.
          if (gen != t.generation) return;
          --t.fetching;
          t.cv.notify_all();
        },
        common::Timer::kOnWorker);
  });
}

// Reads and parses every child of `path`; the kept ones go into the cache.
template <typename OnDataErr, typename OnParseErr>
void storeChildren(const ZkConnPtr& conn, const std::string& shortName, const std::string& path,
                   const std::vector<std::string>& children, OnDataErr onDataErr,
                   OnParseErr onParseErr) {
  // Filled in step, so index i means the same instance in both. With children a, b and c, and b
  // unreadable, they hold the records of a and c.
  std::vector<std::string> paths;
  std::vector<orbis3::NameNodeContent> contents;
  paths.reserve(children.size());
  contents.reserve(children.size());
  for (const std::string& child : children) {
    const std::string full = path + "/" + child;
    auto data = GetNode(conn, full);
    if (!data.ok()) {
      onDataErr(full, data.status());
      continue;
    }
    auto nnc = parseNameNode(*data);
    if (!nnc.ok()) {
      onParseErr(full, nnc.status());
      continue;
    }
    paths.push_back(full);
    contents.push_back(*std::move(nnc));
  }
  // Called even when nothing was kept, which empties the list: a listed service path without
  // usable instances replaces the old addresses.
  SetNameBatch(shortName, paths, contents);
}

}  // namespace

absl::Status FetchZkName(const std::string& connText, const std::string& shortName,
                         const std::string& path) {
  auto conn = GetZkInstance(connText);
  if (!conn.ok()) {
    ERROR("get zk instance error");
    return conn.status();
  }
  std::shared_ptr<ZkWatch> watch;
  auto children = ListChildrenW(*conn, path, &watch);
  if (!children.ok()) {
    ERRORF("get children %s instance error", path);
    // A service path that does not exist yet is watched for its creation, so the first instance
    // to register is found at once rather than at the next refresh.
    std::shared_ptr<ZkWatch> created;
    // If the node does exist, the listing failed for some other reason. No watch is armed then,
    // and a later refresh round has to try again.
    if (auto exists = NodeExistsW(*conn, path, &created); exists.ok() && !*exists && created) {
      startWatchTask(connText, shortName, path, std::move(created));
    }
    // The listing's error is returned even when a creation watch was armed, so the start-up fetch
    // counts as failed and the first refresh comes after the short pause.
    return children.status();
  }
  storeChildren(
      *conn, shortName, path, *children,
      [](const std::string&, const absl::Status& err) { ERROR("get child data err", err); },
      [](const std::string& full, const absl::Status& err) {
        ERROR("parse name node content error", common::QuoteForLog(full), err);
      });
  // Attached after the store, so the follow-up fetch of this watch cannot start before this batch
  // is in the cache.
  if (watch) startWatchTask(connText, shortName, path, std::move(watch));
  return absl::OkStatus();
}

absl::Status FetchZkListName(const std::string& connText, const std::string& shortName,
                             const std::string& path, core::SteadyCondition* failing) {
  // False when `st` is the lasting failure already logged.
  auto news = [failing](const absl::Status& st) {
    // The key is the whole status text, so a different code or message counts as a new failure and
    // is logged.
    return failing == nullptr || failing->Begins(st.ToString());
  };
  auto conn = GetZkInstance(connText);
  if (!conn.ok()) {
    if (!news(conn.status())) return core::MarkConditionLogged(conn.status());
    ERROR("[name_container][FetchZkName] get zk instance error, connStr=", connText);
    return conn.status();
  }
  auto children = ListChildren(*conn, path);
  if (!children.ok()) {
    if (!news(children.status())) return core::MarkConditionLogged(children.status());
    ERRORF("[name_container][FetchZkName] get children %s instance error=%v", path,
           children.status());
    return children.status();
  }
  // Cleared as soon as the listing works. Unreadable or malformed children do not fail the fetch:
  // they are logged in each round, and the function still returns OK.
  if (failing != nullptr) failing->Clear();
  storeChildren(
      *conn, shortName, path, *children,
      [](const std::string& full, const absl::Status& err) {
        ERRORF("[name_container][FetchZkName] get child data error, fullNode=%s, err=%v",
               common::QuoteForLog(full), err);
      },
      [](const std::string& full, const absl::Status& err) {
        ERRORF("[name_container][FetchZkName] parse name node content error, fullNode=%s, err=%v",
               common::QuoteForLog(full), err);
      });
  return absl::OkStatus();
}

bool updateNames(const std::string& connText, const NameTable& table) {
  bool ok = true;
  for (const auto& [shortName, path] : table) {
    // A failure does not end the loop, so one missing service path cannot keep the other names
    // from being fetched.
    if (auto s = FetchZkName(connText, shortName, path); !s.ok()) {
      ERROR("[update_names]fetch node name error: ", s);
      ok = false;
    }
  }
  if (core::LogEnabled(core::kLevelDebug)) {
    core::DEBUG("[update_names]name container info:", NameContainerInfo());
  }
  return ok;
}

bool updateListNames(const std::string& connText, const NameTable& table, NameFailures* failures) {
  bool ok = true;
  for (const auto& [shortName, path] : table) {
    // The first round for a name creates its state here. Nodes of a std::map keep their address,
    // so the pointer holds when other names are added.
    core::SteadyCondition* failing = failures != nullptr ? &(*failures)[shortName] : nullptr;
    if (auto s = FetchZkListName(connText, shortName, path, failing); !s.ok()) {
      ok = false;
      if (core::IsConditionLogged(s)) continue;
      ERRORF("[nameservice][updateNames]fetch node name error: %v, zk server: %s, short name: %s",
             s, connText, shortName);
    }
  }
  if (core::LogEnabled(core::kLevelDebug)) {
    core::DEBUG("[nameservice][updateNames] name container info:", NameContainerInfo());
  }
  return ok;
}

bool refreshNames(const NameTable& table, NameFailures* failures) {
  return updateListNames(core::Config()->zk, table, failures);
}

std::chrono::seconds NameRetryPause(int failures) {
  std::chrono::seconds pause = kNameRetryFirst;
  // Failures 1 to 4 give 5, 10, 20 and 40 s; the fifth reaches 80 and is cut to 60. The loop stops
  // at the limit, so a long run of failures cannot overflow the pause.
  for (int i = 1; i < failures && pause < kNameRetryLongest; ++i) pause *= 2;
  return std::min(pause, kNameRetryLongest);
}

void SetNameServiceTimer(common::Timer* timer) {
  Tasks& t = tasks();
  std::lock_guard lock(t.mu);
  t.timer = timer;
}

void InitNameService(common::Timer& timer) {
  Tasks& t = tasks();
  {
    std::lock_guard lock(t.mu);
    if (t.running) return;
    // Set before the fetches, so a second caller returns at once, even while the first is still
    // fetching.
    t.running = true;
    // startWatchTask ignores watches while the timer is null, so it is set ahead of updateNames.
    // The lock is released before that call, as arming a watch takes it.
    t.timer = &timer;
  }
  // The task keeps this copy, so a later change to a service path in the configuration does not
  // reach the refresh rounds.
  const NameTable table = BuildNameTable(*core::Config());
  // Rounds that failed in a row (the start-up fetch counts). Passes of one task never overlap, so
  // the pass and the gap it asks for next need no lock.
  struct Rounds {
    int failures = 0;
    NameFailures failing;
  };
  auto rounds = std::make_shared<Rounds>();
  // gap() reads this for the first delay: 300 s when every name was fetched, 5 s when one failed.
  rounds->failures = updateNames(core::Config()->zk, table) ? 0 : 1;
  auto gap = [rounds]() -> common::MonoClock::duration {
    if (rounds->failures == 0) return std::chrono::seconds(kNameRefreshSeconds);
    return NameRetryPause(rounds->failures);
  };
  auto id = timer.EachAfter(
      "name refresh", gap(), gap,
      [table, rounds](std::stop_token) {
        // One failed name is enough to fail the round and lengthen the pause; a round without
        // failures brings it back to 300 s.
        rounds->failures = refreshNames(table, &rounds->failing) ? 0 : rounds->failures + 1;
      },
      common::Timer::kOnWorker);
  std::lock_guard lock(t.mu);
  t.refresh = id;
}

size_t ActiveWatchTasksForTest() {
  Tasks& t = tasks();
  std::lock_guard lock(t.mu);
  return t.armed + t.fetching;
}

void StopNameServiceForTest() {
  Tasks& t = tasks();
  std::unique_lock lock(t.mu);
  if (t.timer != nullptr && t.refresh != 0) t.timer->Cancel(t.refresh);
  // Follow-ups already running finish first; later ones see the new generation and do nothing.
  t.cv.wait_for(lock, std::chrono::seconds(30), [&] { return t.fetching == 0; });
  // The wait gives up after 30 s, so a fetch may still be running here. The new generation keeps
  // it from touching the counters reset below.
  ++t.generation;
  t.refresh = 0;
  t.armed = 0;
  t.fetching = 0;
  t.running = false;
  // Without a timer, a fetch still running arms no further watch until one is set again.
  t.timer = nullptr;
}

}  // namespace agent::transport
