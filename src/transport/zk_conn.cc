/*
 * Runs sessions on top of the ZooKeeper C client and shares them through a pool keyed by
 * connection text. Client threads report state changes, replies, watch events and log lines; these
 * update the session under mu_, bump gen_ and wake waiters on cv_. A monitor thread per session
 * reads that state and closes the session once no server has been reachable for long enough.
 * Requests are issued under a shared handleMu_ and then block in waitOp until a reply or the
 * close. Locks are taken in the order handleMu_ before mu_, and neither may be held by a thread
 * that closes a session while client callbacks need it.
 */
#include "src/transport/zk_conn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <zookeeper/zookeeper.h>

#include "src/common/host_port.h"
#include "src/core/config.h"
#include "src/core/log.h"

namespace agent::transport {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxQueuedEvents = 64;
constexpr auto kSessionTimeout = 3000ms;
// Pause after a full pass over the servers without a connection before the session gives up.
constexpr auto kGiveUpPause = 1s;

std::atomic<int64_t> gConnectLimitMs{10000};

// Every client code becomes UnavailableError, so the status code alone cannot tell a missing node
// from a lost connection; ExistsW reads the raw rc for that reason.
absl::Status zkError(int rc) { return absl::UnavailableError(std::string("zk: ") + zerror(rc)); }

// The client's own state codes onto the session states of the agent. 0 and 999 are the client's
// "between attempts" and "not yet started" values; both mean a connection is being tried.
int mapClientState(int c) {
  if (c == 0 || c == ZOO_CONNECTING_STATE || c == ZOO_NOTCONNECTED_STATE) return StateConnecting;
  if (c == ZOO_ASSOCIATING_STATE) return StateConnected;
  if (c == ZOO_CONNECTED_STATE) return StateHasSession;
  if (c == ZOO_READONLY_STATE) return StateConnectedReadOnly;
  if (c == ZOO_EXPIRED_SESSION_STATE) return StateExpired;
  if (c == ZOO_AUTH_FAILED_STATE) return StateAuthFailed;
  return StateUnknown;
}

std::string eventTypeName(int t) {
  switch (t) {
    case EventNodeCreated:
      return "EventNodeCreated";
    case EventNodeDeleted:
      return "EventNodeDeleted";
    case EventNodeDataChanged:
      return "EventNodeDataChanged";
    case EventNodeChildrenChanged:
      return "EventNodeChildrenChanged";
    case EventSession:
      return "EventSession";
    case EventNotWatching:
      return "EventNotWatching";
    default:
      return "Unknown";
  }
}

// Keeps empty pieces: "a,b" gives "a" and "b", "a," gives "a" and "", and empty text gives one
// empty element. At the last piece p is npos, which as a length means the rest of the text.
std::vector<std::string> splitComma(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = text.find(',', start);
    out.emplace_back(text.substr(start, p == std::string_view::npos ? p : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

std::string joinList(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

std::string StateName(int state) {
  switch (state) {
    case StateUnknown:
      return "StateUnknown";
    case StateDisconnected:
      return "StateDisconnected";
    case StateConnecting:
      return "StateConnecting";
    case StateAuthFailed:
      return "StateAuthFailed";
    case StateConnectedReadOnly:
      return "StateConnectedReadOnly";
    case StateSaslAuthenticated:
      return "StateSaslAuthenticated";
    case StateExpired:
      return "StateExpired";
    case StateConnected:
      return "StateConnected";
    case StateHasSession:
      return "StateHasSession";
    default:
      return "unknown state";
  }
}

bool IsDeadState(int state) {
  // pooledLive uses this to decide whether a pooled session may be handed out; a session in one of
  // these states is replaced by a new connection. StateConnecting is not dead, so a session that
  // is reconnecting keeps its place in the pool.
  return state == StateDisconnected || state == StateExpired || state == StateUnknown;
}

std::string ZkEvent::ToString() const {
  return fmt::format("{{Type:{} State:{} Path:{} Err:{}}}", eventTypeName(type), StateName(state),
                     path, err.ok() ? std::string("<nil>") : std::string(err.message()));
}

// The event is copied, not consumed, so several waiters and later calls all get the same one. An
// event that has already fired is returned even if stop is requested; nullopt means the stop came
// first.
std::optional<ZkEvent> ZkWatch::Wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, stop, [&] { return event_.has_value(); })) return std::nullopt;
  return event_;
}

bool ZkWatch::Fired() const {
  std::lock_guard lock(mu_);
  return event_.has_value();
}

// Stores the handler, or calls it at once on the caller's thread when the event is already there.
// Both cases are decided under mu_, the mutex fire() uses, so a handler cannot fall between the
// check and the event. A second handler set before the event replaces the first.
void ZkWatch::OnFire(std::function<void(const ZkEvent&)> fn) {
  std::optional<ZkEvent> fired;
  {
    std::lock_guard lock(mu_);
    if (!event_) {
      onFire_ = std::move(fn);
      return;
    }
    fired = event_;
  }
  fn(*fired);
}

// The first event wins and later ones return false, so the closing event from closeHandle does not
// overwrite a node change seen earlier. The handler is moved out and run after mu_ is released,
// which lets it call Wait, Fired or OnFire on the same watch.
bool ZkWatch::fire(ZkEvent ev) {
  std::function<void(const ZkEvent&)> fn;
  {
    std::lock_guard lock(mu_);
    if (event_) return false;
    event_ = ev;
    fn = std::move(onFire_);
    cv_.notify_all();
  }
  if (fn) fn(ev);
  return true;
}

// Turns host names into numeric "address:port" entries in first-seen order without duplicates. The
// count matters later: onLog compares failed endpoints with addrs_.size(), and a duplicate would
// make a full pass impossible to reach. One host that fails to parse or resolve fails the whole
// list.
absl::StatusOr<std::vector<std::string>> ResolveServers(const std::vector<std::string>& servers) {
  std::vector<std::string> out;
  for (const std::string& raw : servers) {
    auto parsed = common::ParseHostPort(raw, core::kDefaultZkPort);
    if (!parsed.ok())
      return absl::InvalidArgumentError("zk: " + std::string(parsed.status().message()));
    const std::string& host = parsed->host;
    const int portNum = parsed->port;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      return absl::UnavailableError("zk: lookup " + host + ": " + gai_strerror(rc));
    }
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      if (ai->ai_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
      } else if (ai->ai_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf,
                  sizeof buf);
      } else {
        continue;
      }
      // The client splits host and port at the last colon, so IPv6 goes without brackets.
      std::string addr = std::string(buf) + ":" + std::to_string(portNum);
      if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(std::move(addr));
    }
    freeaddrinfo(res);
  }
  if (out.empty()) return absl::InvalidArgumentError("zk: no server address");
  return out;
}

// ---------------------------------------------------------------------------------------------
// Callbacks of the client. They run on the client's threads and only touch the session's own
// state under its mutex; the session outlives them because closing the client handle waits for
// its threads.

struct ZkConn::Op {
  bool done = false;  // guarded by the session's mu_
  int rc = ZOK;
  std::string data;
  std::vector<std::string> children;
};

namespace {

// Context of one asynchronous call. The caller allocates it, and the completion callback deletes
// it; if the client refuses the call no callback comes, so the caller deletes it instead. The
// shared op keeps the result storage alive even when the waiter has already left because the
// session closed.
struct OpRef {
  ZkConn* conn;
  std::shared_ptr<void> op;  // a ZkConn::Op
};

// Upper limit of sessions whose log lines can be traced back to them. A session that finds no free
// slot logs through orphanLog, so its failures never reach onLog and the monitor has only its time
// cap to go by.
constexpr int kLogSlots = 64;
std::mutex gSlotMu;
std::array<ZkConn*, kLogSlots> gSlots{};  // guarded by gSlotMu

void orphanLog(const char* message) { core::DEBUG("[zk]", message); }

}  // namespace

struct ZkConnAccess {
  static void globalWatcher(zhandle_t* zh, int type, int state, const char*, void* ctx) {
    if (type == ZOO_SESSION_EVENT && ctx != nullptr) {
      // The handle comes from the callback argument, not from zh_, because the client thread can
      // report a connection before Connect has stored the result of zookeeper_init2. The
      // negotiated timeout is read only when connected; 0 tells onSessionEvent to keep the old
      // value.
      int recv = (state == ZOO_CONNECTED_STATE && zh != nullptr) ? zoo_recv_timeout(zh) : 0;
      static_cast<ZkConn*>(ctx)->onSessionEvent(state, recv);
    }
  }

  // Delivers a node event, or the end of the session, to one watch. The context is a raw pointer,
  // so watches_ has to hold the object for as long as the client may still call here.
  static void watchFn(zhandle_t*, int type, int state, const char* path, void* ctx) {
    auto* w = static_cast<ZkWatch*>(ctx);
    if (w == nullptr) return;
    ZkEvent ev;
    ev.type = type;
    ev.state = mapClientState(state);
    ev.path = path == nullptr ? "" : path;
    if (type == ZOO_SESSION_EVENT) {
      // The client passes every session change to armed watches; only the end of the session
      // ends them. A lost connection that comes back keeps them armed.
      if (state == ZOO_EXPIRED_SESSION_STATE) {
        ev.err = absl::UnavailableError("zk: session has been expired by the server");
      } else if (state == ZOO_AUTH_FAILED_STATE) {
        ev.err = absl::UnavailableError("zk: client authentication failed");
      } else {
        return;
      }
      w->fire(std::move(ev));
      return;
    }
    if (type == ZOO_NOTWATCHING_EVENT) ev.err = absl::UnavailableError("zk: watch removed");
    {
      std::lock_guard lock(w->mu_);
      w->removedByServer_ = true;
    }
    w->fire(std::move(ev));
  }

  static void dataDone(int rc, const char* value, int len, const struct Stat*, const void* data) {
    auto* ref = static_cast<OpRef*>(const_cast<void*>(data));
    auto* op = static_cast<ZkConn::Op*>(ref->op.get());
    {
      std::lock_guard lock(ref->conn->mu_);
      op->rc = rc;
      // A node without data arrives as null or with a length that is not positive, and leaves
      // op->data empty; Get then returns empty text as a success.
      if (rc == ZOK && value != nullptr && len > 0) op->data.assign(value, len);
      op->done = true;
      ref->conn->cv_.notify_all();
    }
    delete ref;
  }

  static void statDone(int rc, const struct Stat*, const void* data) {
    auto* ref = static_cast<OpRef*>(const_cast<void*>(data));
    auto* op = static_cast<ZkConn::Op*>(ref->op.get());
    {
      std::lock_guard lock(ref->conn->mu_);
      op->rc = rc;
      op->done = true;
      ref->conn->cv_.notify_all();
    }
    delete ref;
  }

  // The strings belong to the client and are valid only during the callback, hence the copies.
  // They are made before done is set, under the same mutex, so a woken waiter sees the complete
  // list.
  static void stringsDone(int rc, const struct String_vector* strings, const void* data) {
    auto* ref = static_cast<OpRef*>(const_cast<void*>(data));
    auto* op = static_cast<ZkConn::Op*>(ref->op.get());
    {
      std::lock_guard lock(ref->conn->mu_);
      op->rc = rc;
      if (rc == ZOK && strings != nullptr) {
        op->children.reserve(strings->count);
        for (int i = 0; i < strings->count; ++i) op->children.emplace_back(strings->data[i]);
      }
      op->done = true;
      ref->conn->cv_.notify_all();
    }
    delete ref;
  }

  // The client's log hook has no context pointer, so each session gets its own hook function
  // (one of kLogSlots instances) and the slot number leads back to the session.
  static void routeLog(int slot, const char* message) {
    // Held across onLog on purpose: the destructor takes the same mutex to clear its slot, so a
    // session cannot disappear while one of its log lines is being handled. The resulting order is
    // gSlotMu before mu_; code holding mu_ must not take gSlotMu.
    std::lock_guard lock(gSlotMu);
    ZkConn* c = gSlots[slot];
    if (c != nullptr) {
      c->onLog(message);
    } else {
      orphanLog(message);
    }
  }
};

namespace {

template <int I>
void slotLog(const char* message) {
  ZkConnAccess::routeLog(I, message);
}
template <int... I>
constexpr std::array<log_callback_fn, sizeof...(I)> makeSlotFns(std::integer_sequence<int, I...>) {
  return {&slotLog<I>...};
}
// Table of kLogSlots distinct functions built at compile time; entry 5 is slotLog<5>, which looks
// up gSlots[5].
constexpr auto kSlotFns = makeSlotFns(std::make_integer_sequence<int, kLogSlots>{});

}  // namespace

// ---------------------------------------------------------------------------------------------

ZkConn::ZkConn(std::vector<std::string> addrs, std::chrono::milliseconds timeout)
    : addrs_(std::move(addrs)), timeout_(timeout) {}

// Starts a session and returns without waiting for a connection; the caller follows progress with
// NextEvent. The slot, the disconnect time and the first StateConnecting event are set up before
// the client starts, because its threads may call back while zookeeper_init2 is still running.
absl::StatusOr<std::shared_ptr<ZkConn>> ZkConn::Connect(const std::vector<std::string>& servers,
                                                        std::chrono::milliseconds timeout) {
  auto addrs = ResolveServers(servers);
  if (!addrs.ok()) return addrs.status();
  static std::once_flag levelOnce;
  // Failed attempts are logged at ERROR and pass ends at WARN; the give-up rule reads both.
  std::call_once(levelOnce, [] { zoo_set_debug_level(ZOO_LOG_LEVEL_WARN); });

  std::shared_ptr<ZkConn> conn(new ZkConn(*std::move(addrs), timeout));
  {
    std::lock_guard lock(gSlotMu);
    for (int i = 0; i < kLogSlots; ++i) {
      if (gSlots[i] == nullptr) {
        gSlots[i] = conn.get();
        conn->slot_ = i;
        break;
      }
    }
  }
  {
    std::lock_guard lock(conn->mu_);
    // The monitor measures its time cap from here, so a session that never connects at all is
    // given up too.
    conn->disconnected_ = Clock::now();
    conn->pushEvent(StateConnecting);
  }
  const std::string hosts = joinList(conn->addrs_, ",");
  {
    std::unique_lock h(conn->handleMu_);
    // Cleared so that a failure which sets no errno is reported as unknown rather than with a
    // stale code.
    errno = 0;
    conn->zh_ = zookeeper_init2(hosts.c_str(), &ZkConnAccess::globalWatcher,
                                static_cast<int>(timeout.count()), nullptr, conn.get(), 0,
                                conn->slot_ >= 0 ? kSlotFns[conn->slot_] : &orphanLog);
    if (conn->zh_ == nullptr) {
      int e = errno;
      return absl::UnavailableError(std::string("zk: cannot start client: ") +
                                    (e != 0 ? std::strerror(e) : "unknown error"));
    }
    // The list holds resolved addresses already, so the client's own re-resolution on every pass
    // of its I/O loop (a netlink query and a random read each time) buys nothing; it still
    // resolves again after a connection loss.
    zoo_set_servers_resolution_delay(conn->zh_, -1);
  }
  // The thread gets a raw pointer because a shared one would keep the session alive for ever. The
  // destructor joins the thread through Close before the members go away.
  ZkConn* raw = conn.get();
  conn->monitor_ = std::jthread([raw](std::stop_token st) { raw->monitor(st); });
  return conn;
}

ZkConn::~ZkConn() {
  // Close comes before the slot is cleared, since the client may still log while its handle
  // closes. It must also run without gSlotMu, which routeLog needs on the client's threads.
  Close();
  if (slot_ >= 0) {
    std::lock_guard lock(gSlotMu);
    gSlots[slot_] = nullptr;
  }
}

// Caller holds mu_. When 64 events are waiting the oldest is dropped, so a slow reader loses
// history but still sees the latest state. After StopEvents or the end of the stream nothing is
// queued.
void ZkConn::pushEvent(int state) {
  if (!eventsOn_ || eventsEnded_) return;
  if (events_.size() >= kMaxQueuedEvents) events_.pop_front();
  events_.push_back(state);
  cv_.notify_all();
}

// Queued events are handed out before the end of the stream is reported, so a reader still
// receives the StateDisconnected that giveUp pushes last. OutOfRange means no event will follow;
// DeadlineExceeded means only that none came in time.
absl::StatusOr<int> ZkConn::NextEvent(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return !events_.empty() || eventsEnded_; });
  if (!events_.empty()) {
    int s = events_.front();
    events_.pop_front();
    return s;
  }
  if (eventsEnded_) return absl::OutOfRangeError("zk: event stream ended");
  return absl::DeadlineExceededError("zk: no session event");
}

void ZkConn::StopEvents() {
  std::lock_guard lock(mu_);
  eventsOn_ = false;
  events_.clear();
}

// Turns a client state into queued events and into the times the monitor works with. A full
// connection queues two events, StateConnected and then StateHasSession, and wipes all failure
// bookkeeping. Other states keep the first disconnected_ time, so repeated failures do not push
// the give-up deadline back.
void ZkConn::onSessionEvent(int c, int recvMs) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (recvMs > 0) negotiated_ = std::chrono::milliseconds(recvMs);
  if (c == ZOO_CONNECTED_STATE || c == ZOO_READONLY_STATE) {
    connected_ = true;
    failedEndpoints_.clear();
    passDone_.reset();
    disconnected_.reset();
    if (c == ZOO_CONNECTED_STATE) {
      pushEvent(StateConnected);
      pushEvent(StateHasSession);
    } else {
      pushEvent(StateConnectedReadOnly);
    }
  } else if (c == ZOO_EXPIRED_SESSION_STATE || c == ZOO_AUTH_FAILED_STATE) {
    connected_ = false;
    if (!disconnected_) disconnected_ = Clock::now();
    pushEvent(mapClientState(c));
  } else {
    connected_ = false;
    if (!disconnected_) disconnected_ = Clock::now();
    pushEvent(StateConnecting);
  }
  ++gen_;
  cv_.notify_all();
}

// Learns from the client's log text which servers have failed, which its callbacks do not tell.
// This depends on the wording of the messages: a change there leaves only the monitor's time cap.
void ZkConn::onLog(const char* message) {
  if (message == nullptr) return;
  std::string_view m(message);
  core::DEBUG("[zk]", m);
  // "... ZOO_ERROR@check_events@2985: Socket 127.0.0.1:2181 zk retcode=-4, errno=111(...)"
  std::string endpoint;
  bool exhausted = false;
  if (m.find("ZOO_ERROR@") != std::string_view::npos) {
    size_t s = m.find("Socket ");
    size_t e = m.find(" zk retcode");
    if (s != std::string_view::npos && e != std::string_view::npos && e > s + 7) {
      endpoint = std::string(m.substr(s + 7, e - s - 7));
    }
  }
  if (m.find("exhaustively trying all servers") != std::string_view::npos) exhausted = true;
  if (endpoint.empty() && !exhausted) return;

  std::lock_guard lock(mu_);
  if (closed_) return;
  connected_ = false;
  const auto now = Clock::now();
  if (!disconnected_) disconnected_ = now;
  if (!endpoint.empty()) failedEndpoints_.insert(endpoint);
  // A pass is complete when the client says so or when as many endpoints have failed as there are
  // addresses. Only the first completion is recorded; later failures must not extend the pause
  // that follows it.
  if (!passDone_ && (exhausted || failedEndpoints_.size() >= addrs_.size())) passDone_ = now;
  ++gen_;
  cv_.notify_all();
}

// Sleeps until the session state changes or the earlier of two deadlines passes: the pause after a
// full failed pass, and the cap on the time spent disconnected. While connected there is no
// deadline. An expired or unauthenticated session counts as disconnected and is closed through the
// cap.
void ZkConn::monitor(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested() && !closed_) {
    std::optional<Clock::time_point> deadline;
    if (!connected_) {
      if (passDone_) deadline = *passDone_ + kGiveUpPause;
      if (disconnected_) {
        // Upper bound of one pass even when failures do not show in the client's log: every
        // address may take 2/3 of the session timeout to time out.
        const auto perAddr = std::max(timeout_, negotiated_) * 2 / 3;
        // With two addresses and a timeout of 3000 ms, perAddr is 2000 ms and the cap lies 2 *
        // 2000 + 1000 + 500 = 5500 ms after the disconnect.
        const auto cap =
            *disconnected_ + perAddr * static_cast<int64_t>(addrs_.size()) + kGiveUpPause + 500ms;
        if (!deadline || cap < *deadline) deadline = cap;
      }
    }
    // Remembering the generation tells a real change from a timeout. Any change leads back to the
    // top of the loop, where the deadline is worked out afresh.
    const uint64_t seen = gen_;
    if (!deadline) {
      cv_.wait(lock, stop, [&] { return gen_ != seen || closed_; });
      continue;
    }
    cv_.wait_until(lock, stop, *deadline, [&] { return gen_ != seen || closed_; });
    if (stop.stop_requested() || closed_) break;
    if (gen_ != seen || Clock::now() < *deadline) continue;

    // Deadline reached: give up unless the client has connected meanwhile (its event may still
    // be on its way).
    lock.unlock();
    int c = 0;
    {
      // mu_ is released first because children() and ExistsW take mu_ while holding handleMu_; the
      // opposite order here could deadlock.
      std::shared_lock h(handleMu_);
      c = zh_ == nullptr ? 0 : zoo_state(zh_);
    }
    lock.lock();
    if (c == ZOO_CONNECTED_STATE || c == ZOO_READONLY_STATE || c == ZOO_ASSOCIATING_STATE) {
      failedEndpoints_.clear();
      passDone_.reset();
      // Restarts the cap. connected_ is still false until the event arrives, so with the old time
      // the deadline would already be past and the loop would spin.
      disconnected_ = Clock::now();
      continue;
    }
    lock.unlock();
    giveUp();
    return;
  }
}

// Runs on the monitor thread. StateDisconnected has to be pushed before eventsEnded_ is set,
// because pushEvent discards everything after that.
void ZkConn::giveUp() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    pushEvent(StateDisconnected);
    eventsEnded_ = true;
    closed_ = true;  // from here on the state reads StateDisconnected
  }
  core::DEBUG("[zk] no server of", joinList(addrs_, ","), "reachable, session given up");
  closeHandle(absl::UnavailableError("zk: could not connect to a server"));
}

// Shared by giveUp and Close, and may run twice: the second call finds zh_ null. Setting closed_
// first wakes every waitOp and makes late callbacks ignore the session. Watches are fired from a
// copy without mu_, since their handlers may call back into the session.
void ZkConn::closeHandle(const absl::Status& why) {
  std::vector<std::shared_ptr<ZkWatch>> watches;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    connected_ = false;
    eventsEnded_ = true;
    watches = watches_;
    ++gen_;
    cv_.notify_all();
  }
  for (const auto& w : watches) {
    w->fire(ZkEvent{EventNotWatching, StateDisconnected, "", why});
  }
  {
    // The exclusive lock waits for requests that are just being handed to the client. mu_ must be
    // free here, because zookeeper_close waits for client threads whose callbacks take it.
    std::unique_lock h(handleMu_);
    if (zh_ != nullptr) {
      zookeeper_close(zh_);
      zh_ = nullptr;
    }
  }
  // The client calls nothing after its handle is closed.
  std::lock_guard lock(mu_);
  watches_.clear();
}

void ZkConn::Close() {
  // A watch handler fired by giveUp runs on the monitor thread and may call Close; joining would
  // then make the thread wait for itself.
  if (monitor_.joinable() && monitor_.get_id() != std::this_thread::get_id()) {
    monitor_.request_stop();
    monitor_.join();
  }
  closeHandle(absl::CancelledError("zk: session closed"));
}

// closed_ is checked first and mu_ released before handleMu_ is taken, so a session that is
// closing reads StateDisconnected without waiting for zookeeper_close to finish.
int ZkConn::State() const {
  {
    std::lock_guard lock(mu_);
    if (closed_) return StateDisconnected;
  }
  std::shared_lock h(handleMu_);
  if (zh_ == nullptr) return StateDisconnected;
  return mapClientState(zoo_state(zh_));
}

// Has no time limit of its own: it ends with the reply or with the close of the session. A reply
// that is already there is used even if the session has closed since. Call it without handleMu_,
// which closeHandle needs exclusively.
absl::Status ZkConn::waitOp(const std::shared_ptr<Op>& op) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return op->done || closed_; });
  if (!op->done) return absl::UnavailableError("zk: session closed before the reply");
  if (op->rc != ZOK) return zkError(op->rc);
  return absl::OkStatus();
}

absl::StatusOr<std::string> ZkConn::Get(const std::string& path) {
  auto op = std::make_shared<Op>();
  {
    std::shared_lock h(handleMu_);
    if (zh_ == nullptr) return zkError(ZCLOSING);
    auto* ref = new OpRef{this, op};
    int rc = zoo_aget(zh_, path.c_str(), 0, &ZkConnAccess::dataDone, ref);
    if (rc != ZOK) {
      delete ref;
      return zkError(rc);
    }
  }
  if (auto s = waitOp(op); !s.ok()) return s;
  std::lock_guard lock(mu_);
  return std::move(op->data);
}

absl::StatusOr<std::vector<std::string>> ZkConn::Children(const std::string& path) {
  return children(path, nullptr);
}

absl::StatusOr<std::vector<std::string>> ZkConn::ChildrenW(const std::string& path,
                                                           std::shared_ptr<ZkWatch>* watch) {
  return children(path, watch);
}

// Common body of Children and ChildrenW; a null `watch` means a plain listing. The watch is put
// into watches_ before the request goes out, because the client keeps only a raw pointer and may
// fire it at any time afterwards. `*watch` is written only on success.
absl::StatusOr<std::vector<std::string>> ZkConn::children(const std::string& path,
                                                          std::shared_ptr<ZkWatch>* watch) {
  auto op = std::make_shared<Op>();
  std::shared_ptr<ZkWatch> w;
  auto forget = [&] {
    if (!w) return;
    std::lock_guard lock(mu_);
    watches_.erase(std::remove(watches_.begin(), watches_.end(), w), watches_.end());
  };
  if (watch != nullptr) {
    w = std::make_shared<ZkWatch>();
    std::lock_guard lock(mu_);
    if (closed_) return zkError(ZCLOSING);
    // Watches the client has already dropped can go; the others must live until it closes.
    std::erase_if(watches_, [](const std::shared_ptr<ZkWatch>& x) {
      std::lock_guard wl(x->mu_);
      return x->removedByServer_;
    });
    watches_.push_back(w);
  }
  {
    std::shared_lock h(handleMu_);
    if (zh_ == nullptr) {
      forget();
      return zkError(ZCLOSING);
    }
    auto* ref = new OpRef{this, op};
    int rc = w ? zoo_awget_children(zh_, path.c_str(), &ZkConnAccess::watchFn, w.get(),
                                    &ZkConnAccess::stringsDone, ref)
               : zoo_aget_children(zh_, path.c_str(), 0, &ZkConnAccess::stringsDone, ref);
    if (rc != ZOK) {
      delete ref;
      forget();
      return zkError(rc);
    }
  }
  if (auto s = waitOp(op); !s.ok()) {
    // A failed listing never registers its watch.
    forget();
    return s;
  }
  if (watch != nullptr) *watch = w;
  std::lock_guard lock(mu_);
  return std::move(op->children);
}

// Tells whether the node exists and arms a watch in both cases, so a caller can wait for a missing
// node to be created. On an error `*watch` is left as it was.
absl::StatusOr<bool> ZkConn::ExistsW(const std::string& path, std::shared_ptr<ZkWatch>* watch) {
  auto op = std::make_shared<Op>();
  auto w = std::make_shared<ZkWatch>();
  auto forget = [&] {
    std::lock_guard lock(mu_);
    watches_.erase(std::remove(watches_.begin(), watches_.end(), w), watches_.end());
  };
  {
    std::lock_guard lock(mu_);
    if (closed_) return zkError(ZCLOSING);
    watches_.push_back(w);
  }
  {
    std::shared_lock h(handleMu_);
    if (zh_ == nullptr) {
      forget();
      return zkError(ZCLOSING);
    }
    auto* ref = new OpRef{this, op};
    int rc = zoo_awexists(zh_, path.c_str(), &ZkConnAccess::watchFn, w.get(),
                          &ZkConnAccess::statDone, ref);
    if (rc != ZOK) {
      delete ref;
      forget();
      return zkError(rc);
    }
  }
  absl::Status s = waitOp(op);
  bool missing = false;
  {
    std::lock_guard lock(mu_);
    // Read from op because zkError has folded the code into a general error. If the session closed
    // before the reply, rc still has its initial ZOK, so this stays false and the error is
    // returned.
    missing = op->rc == ZNONODE;
  }
  // A missing node still gets its watch; any other failure registers none.
  if (!s.ok() && !missing) {
    forget();
    return s;
  }
  *watch = w;
  return !missing;
}

// ---------------------------------------------------------------------------------------------
// The pool.

namespace {

// The mutex and the map are allocated once and never destroyed, so threads still running at
// process exit can use them.
std::mutex& ZkConnPoolMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
std::map<std::string, ZkConnPtr>& ZkConnPool() {
  static auto* pool = new std::map<std::string, ZkConnPtr>();
  return *pool;
}

}  // namespace

namespace {

// The pooled live session for `connText`, or null.
ZkConnPtr pooledLive(const std::string& connText) {
  std::lock_guard lock(ZkConnPoolMu());
  auto it = ZkConnPool().find(connText);
  // The state is asked under the pool's mutex, which keeps the entry from being replaced between
  // the check and the copy.
  if (it != ZkConnPool().end() && !IsDeadState(it->second->State())) return it->second;
  return nullptr;
}

}  // namespace

// Looks in the pool twice: the second look, under the connecting mutex, finds the session that the
// previous holder has just opened, so waiting callers share it.
absl::StatusOr<ZkConnPtr> GetZkInstance(const std::string& connText) {
  if (ZkConnPtr c = pooledLive(connText)) return c;
  // Callers that find no session wait for the one connecting rather than each opening a session
  // of their own (the pool would keep only the last). The connect takes at most its time limit,
  // and a pooled session is returned without waiting.
  static std::mutex* connecting = new std::mutex();
  std::lock_guard lock(*connecting);
  if (ZkConnPtr c = pooledLive(connText)) return c;
  return initZkConn(connText);
}

// Connects and waits for the session's first usable state, then puts it into the pool. One
// deadline covers all events together. On each failure path the new session is closed and the pool
// entry stays as it was.
absl::StatusOr<ZkConnPtr> initZkConn(const std::string& connText) {
  if (connText.empty()) {
    core::ERRORF("connect zk server failed:connection string is empty");
    return absl::InvalidArgumentError("connection string is empty");
  }
  const std::vector<std::string> servers = splitComma(connText);
  const std::string list = "[" + joinList(servers, " ") + "]";
  auto conn = ZkConn::Connect(servers, kSessionTimeout);
  if (!conn.ok()) {
    core::ERRORF("connect zk server[\"%s\"] failed:%s", list, std::string(conn.status().message()));
    return conn.status();
  }
  ZkConnPtr c = *std::move(conn);
  const auto deadline = Clock::now() + std::chrono::milliseconds(gConnectLimitMs.load());
  int counter = 0;
  auto timedOut = [&]() -> absl::Status {
    c->Close();
    core::ERRORF("connect zk server:[\"%s\"] timeout 10s", list);
    return absl::DeadlineExceededError(fmt::format("connect zk server[\"{}\"] timeout 10s", list));
  };
  while (true) {
    auto ev = c->NextEvent(deadline);
    if (!ev.ok() && absl::IsDeadlineExceeded(ev.status())) return timedOut();
    // An ended event stream is handled like an explicit StateDisconnected.
    const int state = ev.ok() ? *ev : StateDisconnected;
    switch (state) {
      case StateConnected:
      case StateHasSession: {
        // From here on nobody reads the queue; later losses show through State() and the watches.
        c->StopEvents();
        // Destroying a session closes it, which joins threads and can take time, so the last
        // reference to the old one must not go away while other callers need the pool.
        ZkConnPtr replaced;  // closed after the pool's mutex is released
        {
          std::lock_guard lock(ZkConnPoolMu());
          ZkConnPtr& slot = ZkConnPool()[connText];
          replaced = std::move(slot);
          slot = c;
        }
        return c;
      }
      case StateConnecting:
        // Counts connection attempts, including the StateConnecting that Connect queues itself:
        // nine events raise the counter from 0 to 9, and the tenth ends the wait even before the
        // deadline.
        if (counter == 9) return timedOut();
        ++counter;
        continue;
      case StateDisconnected: {
        c->Close();
        std::string text = fmt::format("connect zk server[\"{}\"] failed", list);
        core::ERRORF("%s", text);
        return absl::UnavailableError(text);
      }
      // Covers expiry and failed authentication, and also StateConnectedReadOnly: a read-only
      // connection is not accepted into the pool.
      default: {
        c->Close();
        std::string text = fmt::format("connect zk server:[\"{}\"] failed, state [\"{}\"]", list,
                                       StateName(state));
        core::ERRORF("%s", text);
        return absl::UnavailableError(text);
      }
    }
  }
}

// Searches by identity of the session, not by its state, so a session that has died is still found
// as long as it holds its pool entry. freshConn relies on this.
absl::StatusOr<std::string> getConnstrByConn(const ZkConnPtr& conn) {
  std::lock_guard lock(ZkConnPoolMu());
  for (const auto& [text, c] : ZkConnPool()) {
    if (c == conn && conn != nullptr) return text;
  }
  return absl::NotFoundError("get connstr fail, conn is Invalid");
}

namespace {

// Replaces a session that has given up by the pooled one for its connection text.
absl::Status freshConn(ZkConnPtr* conn) {
  // Only a closed session is replaced; one that is reconnecting is used as it is, and its request
  // then succeeds or fails by itself. For a closed one GetZkInstance finds the dead pool entry and
  // connects again.
  if (*conn != nullptr && (*conn)->State() != StateDisconnected) return absl::OkStatus();
  auto text = getConnstrByConn(*conn);
  if (!text.ok()) return text.status();
  auto fresh = GetZkInstance(*text);
  if (!fresh.ok()) return fresh.status();
  *conn = *std::move(fresh);
  return absl::OkStatus();
}

}  // namespace

// `conn` is taken by value, so a replacement made by freshConn serves this call only and the
// caller's pointer keeps naming the old session. The other node functions below work the same way.
absl::StatusOr<std::string> GetNode(ZkConnPtr conn, const std::string& path) {
  if (path.empty()) return absl::InvalidArgumentError("Invalid Path");
  if (auto s = freshConn(&conn); !s.ok()) return s;
  return conn->Get(path);
}

absl::StatusOr<std::vector<std::string>> ListChildren(ZkConnPtr conn, const std::string& path) {
  if (path.empty()) return absl::InvalidArgumentError("Invalid Path");
  if (auto s = freshConn(&conn); !s.ok()) return s;
  return conn->Children(path);
}

// When freshConn has reconnected, the watch belongs to the new session and ends with that one, not
// with the session the caller passed in.
absl::StatusOr<std::vector<std::string>> ListChildrenW(ZkConnPtr conn, const std::string& path,
                                                       std::shared_ptr<ZkWatch>* watch) {
  if (path.empty()) return absl::InvalidArgumentError("Invalid Path");
  if (auto s = freshConn(&conn); !s.ok()) return s;
  return conn->ChildrenW(path, watch);
}

absl::StatusOr<bool> NodeExistsW(ZkConnPtr conn, const std::string& path,
                                 std::shared_ptr<ZkWatch>* watch) {
  if (path.empty()) return absl::InvalidArgumentError("Invalid Path");
  if (auto s = freshConn(&conn); !s.ok()) return s;
  return conn->ExistsW(path, watch);
}

void ResetZkConnPoolForTest() {
  // Declared outside the locked block so that the swapped-out sessions are destroyed after the
  // lock is gone.
  std::map<std::string, ZkConnPtr> old;
  {
    std::lock_guard lock(ZkConnPoolMu());
    old.swap(ZkConnPool());
  }
  // Sessions close here, outside the pool's mutex.
}

void SetZkConnectTimeoutForTest(std::chrono::milliseconds limit) {
  // initZkConn reads the limit once when it starts waiting, so a connect already under way keeps
  // its old deadline.
  gConnectLimitMs.store(limit.count());
}

}  // namespace agent::transport
