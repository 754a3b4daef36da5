// The ZooKeeper session layer: one session per connection text, kept in a pool, made on demand
// and replaced when it has died. A session that cannot reach any of its servers for one full pass
// over the server list plus one second gives up for good: its state becomes StateDisconnected,
// pending requests and armed watches end with an error and its event stream ends.
//
// Thread-safety: every function and every ZkConn method may be called from any task. The pool's
// mutex guards only the map and is never held while connecting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

typedef struct _zhandle zhandle_t;

namespace agent::transport {

// Session states as reported in events and by ZkConn::State().
enum ZkState : int {
  StateUnknown = -1,
  StateDisconnected = 0,
  StateConnecting = 1,
  StateAuthFailed = 4,
  StateConnectedReadOnly = 5,
  StateSaslAuthenticated = 6,
  StateExpired = -112,
  StateConnected = 100,
  StateHasSession = 101,
};
// "StateConnected" etc.; "unknown state" for a value outside the table.
std::string StateName(int state);
// True for StateDisconnected, StateExpired and StateUnknown.
bool IsDeadState(int state);

// Event types of a watch.
enum ZkEventType : int {
  EventNodeCreated = 1,
  EventNodeDeleted = 2,
  EventNodeDataChanged = 3,
  EventNodeChildrenChanged = 4,
  EventSession = -1,
  EventNotWatching = -2,
};

// What ended a watch: a change of the node, or the end of the session (then err is set).
struct ZkEvent {
  int type = 0;
  int state = StateUnknown;
  std::string path;
  absl::Status err;
  // "{Type:EventNodeChildrenChanged State:StateHasSession Path:/svc/a Err:<nil>}"
  std::string ToString() const;
};

// A one-shot watch: it fires exactly once, on a change or when the session ends.
class ZkWatch {
 public:
  // Blocks until the watch fires; nullopt when `stop` is requested first.
  std::optional<ZkEvent> Wait(std::stop_token stop);
  bool Fired() const;
  // Calls `fn` once with the event when the watch fires, on the client's thread (so `fn` must only
  // hand the work on), or at once on the calling thread when it has fired already. Replaces a
  // callback set before.
  void OnFire(std::function<void(const ZkEvent&)> fn);

 private:
  friend class ZkConn;
  friend struct ZkConnAccess;
  // Records the event unless one is already recorded. Returns true when this call fired it.
  bool fire(ZkEvent ev);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<ZkEvent> event_;                // guarded by mu_
  std::function<void(const ZkEvent&)> onFire_;  // guarded by mu_
  bool removedByServer_ = false;                // the client dropped its registration when firing
};

// Host or host:port entries -> "ip:port" texts, each host resolved to all its addresses (IPv4 and
// IPv6, duplicates dropped, order kept); a host without a port uses 2181. A name that does not
// resolve, an empty host or a bad port is an error.
absl::StatusOr<std::vector<std::string>> ResolveServers(const std::vector<std::string>& servers);

// One session of the ZooKeeper client.
class ZkConn {
 public:
  // Starts a session towards `servers` (host or host:port entries). The connection is made in the
  // background; its progress comes through NextEvent. Fails when a server does not resolve or the
  // client cannot be created.
  static absl::StatusOr<std::shared_ptr<ZkConn>> Connect(const std::vector<std::string>& servers,
                                                         std::chrono::milliseconds timeout);
  ~ZkConn();
  ZkConn(const ZkConn&) = delete;
  ZkConn& operator=(const ZkConn&) = delete;

  // The next session event (a ZkState): StateConnecting when an attempt starts, StateConnected
  // and then StateHasSession when a session is established, StateExpired, StateAuthFailed,
  // StateConnectedReadOnly, and StateDisconnected as the last event when the session gives up.
  // DeadlineExceeded when nothing arrives before `deadline`; OutOfRange after the last event.
  absl::StatusOr<int> NextEvent(std::chrono::steady_clock::time_point deadline);
  // Stops recording events (the stream is read only while connecting).
  void StopEvents();

  // Current state (a ZkState).
  int State() const;
  // Data of the node at `path`.
  absl::StatusOr<std::string> Get(const std::string& path);
  // Child names of the node at `path`, in the server's order.
  absl::StatusOr<std::vector<std::string>> Children(const std::string& path);
  // The same, arming a one-shot watch on the children when the listing succeeds.
  absl::StatusOr<std::vector<std::string>> ChildrenW(const std::string& path,
                                                     std::shared_ptr<ZkWatch>* watch);
  // Whether the node at `path` exists, arming a one-shot watch that fires when it is created,
  // deleted or changed (the server keeps such a watch on a missing node too).
  absl::StatusOr<bool> ExistsW(const std::string& path, std::shared_ptr<ZkWatch>* watch);
  // Ends the session: pending requests and armed watches end with an error. Idempotent.
  void Close();

  // The resolved "ip:port" list the session uses.
  const std::vector<std::string>& Addresses() const { return addrs_; }

 private:
  struct Op;
  // The client's callbacks (watchers, completions, the log hook) reach the session through it.
  friend struct ZkConnAccess;

  ZkConn(std::vector<std::string> addrs, std::chrono::milliseconds timeout);

  void pushEvent(int state);                    // requires mu_
  void onSessionEvent(int cState, int recvMs);  // from the client's completion thread
  void onLog(const char* message);              // from the client's threads
  void monitor(std::stop_token stop);
  void giveUp();
  void closeHandle(const absl::Status& why);
  absl::Status waitOp(const std::shared_ptr<Op>& op);
  absl::StatusOr<std::vector<std::string>> children(const std::string& path,
                                                    std::shared_ptr<ZkWatch>* watch);

  const std::vector<std::string> addrs_;
  const std::chrono::milliseconds timeout_;
  int slot_ = -1;

  // Guards zh_: shared while a request is handed to the client, exclusive to close it.
  mutable std::shared_mutex handleMu_;
  zhandle_t* zh_ = nullptr;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // session state changes and finished requests
  std::deque<int> events_;          // guarded by mu_
  bool eventsOn_ = true;            // guarded by mu_
  bool eventsEnded_ = false;        // guarded by mu_
  bool connected_ = false;          // guarded by mu_
  bool closed_ = false;             // guarded by mu_ (given up or closed)
  uint64_t gen_ = 0;                // guarded by mu_: bumped on every change the monitor reads
  std::chrono::milliseconds negotiated_{0};  // guarded by mu_: session timeout from the server
  std::set<std::string> failedEndpoints_;    // guarded by mu_: failed since the last connection
  std::optional<std::chrono::steady_clock::time_point> passDone_;      // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> disconnected_;  // guarded by mu_
  std::vector<std::shared_ptr<ZkWatch>> watches_;  // guarded by mu_; alive until the handle closes

  std::jthread monitor_;
};

using ZkConnPtr = std::shared_ptr<ZkConn>;

// The live session for `connText`, made with initZkConn when there is none or it is dead.
absl::StatusOr<ZkConnPtr> GetZkInstance(const std::string& connText);
// Makes a session for `connText` (comma-separated host or host:port entries, 3-second session
// timeout) and waits until it is connected; the session is then pooled under `connText`.
absl::StatusOr<ZkConnPtr> initZkConn(const std::string& connText);
// Data of a node / child names, replacing a session that has given up first.
absl::StatusOr<std::string> GetNode(ZkConnPtr conn, const std::string& path);
absl::StatusOr<std::vector<std::string>> ListChildren(ZkConnPtr conn, const std::string& path);
// As ListChildren, arming a one-shot watch on the children.
absl::StatusOr<std::vector<std::string>> ListChildrenW(ZkConnPtr conn, const std::string& path,
                                                       std::shared_ptr<ZkWatch>* watch);
// As ZkConn::ExistsW, replacing a session that has given up first.
absl::StatusOr<bool> NodeExistsW(ZkConnPtr conn, const std::string& path,
                                 std::shared_ptr<ZkWatch>* watch);
// The connection text under which `conn` is pooled; "get connstr fail, conn is Invalid" else.
absl::StatusOr<std::string> getConnstrByConn(const ZkConnPtr& conn);
// Drops every pooled session (tests); sessions still used elsewhere close when released.
void ResetZkConnPoolForTest();
// Time limit of initZkConn's wait (10 seconds by default), for tests.
void SetZkConnectTimeoutForTest(std::chrono::milliseconds limit);

}  // namespace agent::transport
