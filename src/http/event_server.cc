#include "src/http/event_server.h"

#include <arpa/inet.h>
#include <execinfo.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "src/common/tasks.h"
#include "src/http/routes.h"
#include "src/http/server.h"

namespace agent::http {

size_t DefaultMaxConnections() {
  rlimit rl{};
  size_t nofile = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    nofile = static_cast<size_t>(rl.rlim_cur);
  }
  return std::clamp<size_t>(nofile / 8, 16, 1024);
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 64u << 10;
// Trailer lines of a chunked body, in all.
constexpr size_t kMaxTrailerBytes = kMaxHeaderBytes;
// After a failed accept for want of descriptors, accepting rests this long (the listening socket
// stays readable, and retrying at once would spin).
constexpr auto kAcceptRest = std::chrono::milliseconds(100);
constexpr uint64_t kListenTag = 0;
constexpr uint64_t kWakeTag = 1;
constexpr uint64_t kFdTagBase = 2;

// Writes the crash of one request to standard error: what was thrown, the request, and the stack
// of the worker thread where the guard caught it.
void reportCrash(const httplib::Request& req, std::exception_ptr ep) {
  std::string what = "unknown exception";
  try {
    if (ep) std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::string head =
      absl::StrCat("[http] handler crashed on ", req.method, " ", req.path, ": ", what, "\n");
  // One write per piece, so the report is not mixed with other lines more than necessary.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, head.data(), head.size());
  void* frames[64];
  int depth = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, depth, STDERR_FILENO);
}

bool knownMethod(std::string_view m) {
  for (const char* k :
       {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"}) {
    if (m == k) return true;
  }
  return false;
}

// The body bytes of a route that reads its own body, between the I/O thread (which appends as
// they arrive, up to `cap`) and the handler (which takes them all at once).
struct BodyPipe {
  enum End { kOpen, kDone, kCutShort, kTooLarge };
  explicit BodyPipe(size_t c) : cap(c) {}

  // I/O thread: appends what fits and returns how much that was; the rest is appended after the
  // handler has taken what is there (`resume` is then called).
  size_t Put(const char* p, size_t n) {
    std::lock_guard lk(mu);
    if (handlerDone) return n;  // nobody reads any more: dropped
    const size_t take = std::min(n, cap - data.size());
    data.append(p, take);
    if (take < n) ioWaiting = true;
    cv.notify_all();
    return take;
  }
  void Finish(End e) {
    std::lock_guard lk(mu);
    if (end == kOpen) end = e;
    cv.notify_all();
  }
  void HandlerDone() {
    std::lock_guard lk(mu);
    handlerDone = true;
    data.clear();
    data.shrink_to_fit();
  }

  // Handler thread: the route's ContentReader.
  bool Read(httplib::Response& res, const httplib::ContentReceiver& receiver) {
    std::string chunk;
    for (;;) {
      bool wake = false;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return !data.empty() || end != kOpen; });
        if (data.empty()) {
          if (end == kDone) return true;
          if (end == kTooLarge) res.status = 413;
          return false;
        }
        chunk.clear();
        chunk.swap(data);
        wake = std::exchange(ioWaiting, false);
      }
      if (wake && resume) resume();
      if (!receiver(chunk.data(), chunk.size())) return false;
    }
  }

  const size_t cap;
  std::function<void()> resume;  // set before the handler starts
  std::mutex mu;
  std::condition_variable cv;
  std::string data;
  End end = kOpen;
  bool ioWaiting = false;
  bool handlerDone = false;
};

// One request and its answer, shared by the I/O thread and the handler's worker.
struct Exchange {
  httplib::Request req;
  httplib::Response res;
  const ServerRoute* route = nullptr;
  bool tooLarge = false;  // the body is over the limit: only onTooLarge or the reader's 413
  std::shared_ptr<BodyPipe> pipe;
};

enum class State {
  kIdle,     // no request yet (kept alive, or just accepted)
  kHead,     // part of a request head has arrived
  kRequest,  // head complete: body arriving and/or handler running
  kWrite,    // answer being written
  kLinger,   // answer written and the sending side shut: what the peer still sends is dropped
};

enum class BodyKind { kNone, kLength, kChunked };
enum class ChunkState { kSize, kData, kDataEnd, kTrailer };
enum class Step { kMore, kDone, kBad, kTooLarge, kFull };

struct Conn {
  int fd = -1;
  std::string peer;
  int peerPort = 0;
  State state = State::kIdle;
  bool closed = false;
  bool peerClosed = false;  // end of input seen
  bool closeAfter = false;  // close after the answer
  uint32_t interest = 0;
  // Timer and eviction bookkeeping of the loop.
  std::multimap<Clock::time_point, Conn*>::iterator timer;
  bool timed = false;
  std::list<Conn*>::iterator evictPos;
  bool evictable = false;
  // Input not yet consumed; for a head, how far lines were taken.
  std::string in;
  size_t headPos = 0;
  size_t headLines = 0;
  // The request in progress.
  std::shared_ptr<Exchange> ex;
  bool headOnly = false;  // HEAD: the answer goes without its body
  bool handlerRunning = false;
  bool waitingPool = false;
  bool bodyOpen = false;  // body still arriving
  bool stream = false;    // body goes to the pipe, not to req.body
  BodyKind body = BodyKind::kNone;
  uint64_t remaining = 0;  // of the Content-Length body or of the current chunk
  uint64_t bodyBytes = 0;
  ChunkState chunk = ChunkState::kSize;
  size_t trailerBytes = 0;
  // The answer.
  std::string out;
  size_t outOff = 0;
};

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return status < 300 ? "OK" : status < 500 ? "Bad Request" : "Internal Server Error";
  }
}

std::string statusLine(int status) {
  return absl::StrCat("HTTP/1.1 ", status, " ", reasonPhrase(status), "\r\n");
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

class EventServer::Loop {
 public:
  Loop(std::map<std::string, ServerRoute> routes, ServerLimits limits)
      : routes_(std::move(routes)),
        limits_(limits),
        quick_(limits.quickThreads, "agent-http"),
        waiting_(limits.waitingThreads, "agent-http-wait") {
    if (limits_.maxConnections == 0) limits_.maxConnections = DefaultMaxConnections();
    if (limits_.maxPerClient == 0)
      limits_.maxPerClient = std::max<size_t>(limits_.maxConnections / 4, 1);
    scratch_.resize(kReadChunk);
  }
  ~Loop() { Stop(); }

  absl::Status Bind(const std::string& host, int* port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(*port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
      return absl::UnavailableError(::gai_strerror(rc));
    }
    std::string reason = "no address";
    for (addrinfo* ai = found; ai != nullptr && listenFd_ < 0; ai = ai->ai_next) {
      int fd =
          ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
      if (fd < 0) {
        reason = std::strerror(errno);
        continue;
      }
      // SO_REUSEADDR only: SO_REUSEPORT would let a second process bind the same port and take
      // half of the connections.
      int yes = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        reason = std::strerror(errno);
        ::close(fd);
        continue;
      }
      listenFd_ = fd;
    }
    ::freeaddrinfo(found);
    if (listenFd_ < 0) return absl::UnavailableError(reason);
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    addressOf(a, &localAddr_, &localPort_);
    *port = localPort_;
    return absl::OkStatus();
  }

  absl::Status Serve() {
    {
      std::lock_guard lk(mu_);
      if (stopRequested_) return absl::OkStatus();
      if (listenFd_ < 0) return absl::FailedPreconditionError("not bound");
      serving_ = true;
    }
    absl::Status s = run();
    closeAll();
    {
      std::lock_guard lk(mu_);
      serving_ = false;
    }
    served_.notify_all();
    return s;
  }

  void Stop() {
    {
      std::unique_lock lk(mu_);
      if (stopRequested_ && !serving_ && listenFd_ < 0) return;
      stopRequested_ = true;
      if (wakeFd_ >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
      }
      served_.wait(lk, [&] { return !serving_; });
    }
    closeAll();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    // Running handlers finish (those reading a body see it cut short); queued ones are dropped.
    quick_.Stop();
    waiting_.Stop();
    std::lock_guard lk(mu_);
    posted_.clear();
  }

  size_t Connections() const {
    std::lock_guard lk(mu_);
    return open_;
  }

 private:
  // ---- The loop ----

  absl::Status run() {
    {
      std::lock_guard lk(mu_);
      epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
      wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (stopRequested_) return absl::OkStatus();
    }
    if (epollFd_ < 0 || wakeFd_ < 0) return absl::InternalError(std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
    ev.data.u64 = kListenTag;
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev);
    std::vector<epoll_event> events(256);
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (stopRequested_) break;
      }
      const int n =
          ::epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), nextTimeoutMs());
      if (n < 0) {
        if (errno == EINTR) continue;
        return absl::InternalError(absl::StrCat("epoll_wait: ", std::strerror(errno)));
      }
      for (int i = 0; i < n; ++i) {
        const uint64_t tag = events[i].data.u64;
        if (tag == kListenTag) {
          acceptAll();
        } else if (tag == kWakeTag) {
          uint64_t v;
          while (::read(wakeFd_, &v, sizeof v) > 0) {
          }
        } else {
          auto it = conns_.find(static_cast<int>(tag - kFdTagBase));
          if (it == conns_.end()) continue;
          std::shared_ptr<Conn> cp = it->second;  // closing it erases the map's reference
          onEvent(cp, events[i].events);
        }
      }
      runPosted();
      expire();
      // Requests that came along with an answered one, taken here rather than from the answer's
      // own call so that a long run of them does not nest.
      while (!ready_.empty()) {
        std::shared_ptr<Conn> cp = std::move(ready_.front());
        ready_.pop_front();
        process(cp);
      }
    }
    return absl::OkStatus();
  }

  int nextTimeoutMs() {
    Clock::time_point next = Clock::time_point::max();
    if (!timers_.empty()) next = timers_.begin()->first;
    if (acceptPaused_) next = std::min(next, acceptResume_);
    if (next == Clock::time_point::max()) return -1;
    const auto d = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(d, 0, 24 * 3600 * 1000));
  }

  // Runs `fn` on the loop thread.
  void post(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    if (stopRequested_) return;
    posted_.push_back(std::move(fn));
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }

  void runPosted() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lk(mu_);
      fns.swap(posted_);
    }
    for (auto& fn : fns) fn();
  }

  void expire() {
    const auto now = Clock::now();
    if (acceptPaused_ && now >= acceptResume_) {
      acceptPaused_ = false;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenTag;
      ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, listenFd_, &ev);
    }
    while (!timers_.empty() && timers_.begin()->first <= now) {
      Conn* c = timers_.begin()->second;
      timers_.erase(timers_.begin());
      c->timed = false;
      std::shared_ptr<Conn> cp = conns_.at(c->fd);
      onTimeout(cp);
    }
  }

  // ---- Connections ----

  static void addressOf(const sockaddr_storage& a, std::string* ip, int* port) {
    char host[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
      ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
      *port = ntohs(in->sin_port);
    } else if (a.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
      *port = ntohs(in6->sin6_port);
    }
    *ip = host;
  }

  void acceptAll() {
    for (int i = 0; i < 64; ++i) {
      sockaddr_storage a{};
      socklen_t len = sizeof a;
      int fd =
          ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: give one of ours back, or rest a moment.
          if (evictOldest(nullptr)) continue;
          acceptPaused_ = true;
          acceptResume_ = Clock::now() + kAcceptRest;
          epoll_event ev{};
          ev.data.u64 = kListenTag;
          ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, listenFd_, &ev);
        }
        return;
      }
      auto c = std::make_shared<Conn>();
      c->fd = fd;
      addressOf(a, &c->peer, &c->peerPort);
      if ((conns_.size() >= limits_.maxConnections && !evictOldest(nullptr)) ||
          (perClient_[c->peer] >= limits_.maxPerClient && !evictOldest(&c->peer))) {
        // Every connection has a request in progress: the newcomer cannot be served now.
        ::close(fd);
        if (perClient_[c->peer] == 0) perClient_.erase(c->peer);
        continue;
      }
      int yes = 1;
      // Head and body go out in one write, but a small answer should not wait for the peer's
      // delayed acknowledgement either.
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      ++perClient_[c->peer];
      conns_.emplace(fd, c);
      {
        std::lock_guard lk(mu_);
        open_ = conns_.size();
      }
      epoll_event ev{};
      ev.data.u64 = static_cast<uint64_t>(fd) + kFdTagBase;
      ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
      toIdle(*c, limits_.headTimeout);
    }
  }

  // Closes the oldest connection without a request in progress (of `peer` when given).
  bool evictOldest(const std::string* peer) {
    for (Conn* c : evictable_) {
      if (peer == nullptr || c->peer == *peer) {
        closeConn(*c);
        return true;
      }
    }
    return false;
  }

  void setEvictable(Conn& c, bool on) {
    if (c.evictable == on) return;
    if (on) {
      c.evictPos = evictable_.insert(evictable_.end(), &c);
    } else {
      evictable_.erase(c.evictPos);
    }
    c.evictable = on;
  }

  void setTimer(Conn& c, std::chrono::milliseconds d) {
    clearTimer(c);
    c.timer = timers_.emplace(Clock::now() + d, &c);
    c.timed = true;
  }
  void clearTimer(Conn& c) {
    if (c.timed) timers_.erase(c.timer);
    c.timed = false;
  }

  void setInterest(Conn& c, uint32_t events) {
    if (c.closed || c.interest == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = static_cast<uint64_t>(c.fd) + kFdTagBase;
    ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.fd, &ev);
    c.interest = events;
  }

  void closeConn(Conn& c) {
    if (c.closed) return;
    c.closed = true;
    clearTimer(c);
    setEvictable(c, false);
    if (c.ex && c.ex->pipe) c.ex->pipe->Finish(BodyPipe::kCutShort);
    ::close(c.fd);
    if (--perClient_[c.peer] == 0) perClient_.erase(c.peer);
    conns_.erase(c.fd);  // `c` may be gone from here on, unless a handler holds it
    std::lock_guard lk(mu_);
    open_ = conns_.size();
  }

  void closeAll() {
    while (!conns_.empty()) closeConn(*conns_.begin()->second);
    if (epollFd_ >= 0) ::close(epollFd_);
    epollFd_ = -1;
    std::lock_guard lk(mu_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
  }

  // Waits for the next request (after `timeout`, the connection is closed).
  void toIdle(Conn& c, std::chrono::milliseconds timeout) {
    c.state = State::kIdle;
    c.ex.reset();
    c.headPos = c.headLines = 0;
    c.handlerRunning = c.bodyOpen = c.stream = c.headOnly = false;
    c.body = BodyKind::kNone;
    c.bodyBytes = c.remaining = 0;
    c.chunk = ChunkState::kSize;
    c.trailerBytes = 0;
    c.out.clear();
    c.out.shrink_to_fit();
    c.outOff = 0;
    if (c.in.empty()) c.in.shrink_to_fit();
    setEvictable(c, true);
    setTimer(c, timeout);
    setInterest(c, EPOLLIN);
  }

  void onEvent(const std::shared_ptr<Conn>& cp, uint32_t events) {
    Conn& c = *cp;
    if (c.state == State::kWrite) {
      if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) flush(c);
      return;
    }
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) readSome(cp);
  }

  void readSome(const std::shared_ptr<Conn>& cp) {
    Conn& c = *cp;
    const ssize_t n = ::recv(c.fd, scratch_.data(), scratch_.size(), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      closeConn(c);
      return;
    }
    if (n == 0) {
      c.peerClosed = true;
      if (c.state == State::kRequest && c.bodyOpen) {
        bodyCutShort(c);
      } else {
        closeConn(c);
      }
      return;
    }
    if (c.state == State::kLinger) {
      setTimer(c, limits_.ioTimeout);
      return;
    }
    c.in.append(scratch_.data(), static_cast<size_t>(n));
    if (c.state == State::kIdle) {
      c.state = State::kHead;
      setTimer(c, limits_.headTimeout);
    } else if (c.state == State::kRequest && c.bodyOpen) {
      setTimer(c, limits_.ioTimeout);
    }
    process(cp);
  }

  // Takes what the input holds as far as the connection's state allows.
  void process(const std::shared_ptr<Conn>& cp) {
    Conn& c = *cp;
    if (c.closed) return;
    if (c.state == State::kIdle && !c.in.empty()) {
      c.state = State::kHead;
      setTimer(c, limits_.headTimeout);
    }
    if (c.state == State::kHead) parseHead(cp);
    if (!c.closed && c.state == State::kRequest && c.bodyOpen) readBody(cp);
  }

  // ---- Request head ----

  void refuseHead(Conn& c, bool requestLine) {
    if (requestLine) {
      answerNow(c, 414, "request line too long\n", true);
    } else {
      answerNow(c, 431, "request header fields too large\n", true);
    }
  }

  void parseHead(const std::shared_ptr<Conn>& cp) {
    Conn& c = *cp;
    if (!c.ex) c.ex = std::make_shared<Exchange>();
    httplib::Request& req = c.ex->req;
    for (;;) {
      const size_t nl = c.in.find('\n', c.headPos);
      if (nl == std::string::npos) {
        if (c.in.size() - c.headPos > kMaxHeaderLineBytes) {
          refuseHead(c, c.headLines == 0);
        } else if (c.in.size() > kMaxHeaderBytes) {
          refuseHead(c, false);
        }
        return;
      }
      if (nl + 1 - c.headPos > kMaxHeaderLineBytes) {
        refuseHead(c, c.headLines == 0);
        return;
      }
      if (nl + 1 > kMaxHeaderBytes) {
        refuseHead(c, false);
        return;
      }
      std::string_view line(c.in.data() + c.headPos, nl - c.headPos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      c.headPos = nl + 1;
      const size_t lineNo = c.headLines++;
      if (lineNo == 0) {
        if (!parseRequestLine(line, req)) {
          answerNow(c, 400, "", true);
          return;
        }
        continue;
      }
      if (line.empty()) break;
      const size_t colon = line.find(':');
      if (colon == 0 || colon == std::string_view::npos ||
          line.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
        answerNow(c, 400, "", true);
        return;
      }
      req.headers.emplace(std::string(line.substr(0, colon)),
                          std::string(trim(line.substr(colon + 1))));
    }
    c.in.erase(0, c.headPos);
    c.headPos = 0;
    startRequest(cp);
  }

  static bool parseRequestLine(std::string_view line, httplib::Request& req) {
    const size_t a = line.find(' ');
    const size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    if (b == std::string_view::npos || line.find(' ', b + 1) != std::string_view::npos) {
      return false;
    }
    req.method = std::string(line.substr(0, a));
    req.target = std::string(line.substr(a + 1, b - a - 1));
    req.version = std::string(line.substr(b + 1));
    if (!knownMethod(req.method) || req.target.empty() ||
        (req.version != "HTTP/1.1" && req.version != "HTTP/1.0")) {
      return false;
    }
    const size_t q = req.target.find('?');
    req.path = httplib::detail::decode_url(req.target.substr(0, q), false);
    if (q != std::string::npos)
      httplib::detail::parse_query_text(req.target.substr(q + 1), req.params);
    return true;
  }

  void startRequest(const std::shared_ptr<Conn>& cp) {
    Conn& c = *cp;
    Exchange& ex = *c.ex;
    httplib::Request& req = ex.req;
    c.state = State::kRequest;
    setEvictable(c, false);
    clearTimer(c);
    req.remote_addr = c.peer;
    req.remote_port = c.peerPort;
    req.local_addr = localAddr_;
    req.local_port = localPort_;
    const std::string connection = req.get_header_value("Connection");
    if (absl::EqualsIgnoreCase(connection, "close") ||
        (req.version == "HTTP/1.0" && !absl::EqualsIgnoreCase(connection, "keep-alive"))) {
      c.closeAfter = true;
    }
    if (absl::EqualsIgnoreCase(req.get_header_value("Transfer-Encoding"), "chunked")) {
      c.body = BodyKind::kChunked;
    } else if (req.has_header("Content-Length")) {
      uint64_t n = 0;
      if (!absl::SimpleAtoi(req.get_header_value("Content-Length"), &n) ||
          req.get_header_value("Content-Length").find_first_not_of("0123456789") !=
              std::string::npos) {
        answerNow(c, 400, "", true);
        return;
      }
      c.remaining = n;
      if (n > 0) c.body = BodyKind::kLength;
    }
    c.headOnly = req.method == "HEAD";
    auto it = routes_.find(absl::StrCat(c.headOnly ? "GET" : req.method, " ", req.path));
    if (it == routes_.end()) {
      // Whatever body came with it is not read: the connection ends after the answer.
      answerNow(c, 404, "", c.body != BodyKind::kNone);
      return;
    }
    ex.route = &it->second;
    const bool tooLarge = c.body == BodyKind::kLength && c.remaining > kMaxBodyBytes;
    if (c.body != BodyKind::kNone && !tooLarge &&
        absl::EqualsIgnoreCase(req.get_header_value("Expect"), "100-continue")) {
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      [[maybe_unused]] ssize_t n = ::send(c.fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
    }
    if (tooLarge) {
      tooLargeBody(cp);
      return;
    }
    c.bodyOpen = c.body != BodyKind::kNone;
    c.stream = static_cast<bool>(ex.route->readerHandler);
    if (c.stream) {
      ex.pipe = std::make_shared<BodyPipe>(limits_.bodyBuffer);
      std::weak_ptr<Conn> weak = cp;
      ex.pipe->resume = [this, weak] {
        post([this, weak] {
          auto conn = weak.lock();
          if (conn && !conn->closed && conn->bodyOpen) readBody(conn);
        });
      };
      if (!c.bodyOpen) ex.pipe->Finish(BodyPipe::kDone);
      if (!dispatch(cp)) return;
    } else if (!c.bodyOpen) {
      dispatch(cp);
      return;
    }
    if (c.bodyOpen) setTimer(c, limits_.ioTimeout);
  }

  // A body over the limit: the route's own answer, a reader that finds it too large, or a plain
  // 413; the body is not read and the connection ends after the answer.
  void tooLargeBody(const std::shared_ptr<Conn>& cp) {
    Conn& c = *cp;
    Exchange& ex = *c.ex;
    c.closeAfter = true;
    if (ex.route->onTooLarge || ex.route->readerHandler) {
      ex.tooLarge = true;
      ex.res.status = 413;
      if (ex.route->readerHandler) {
        ex.pipe = std::make_shared<BodyPipe>(0);
        ex.pipe->Finish(BodyPipe::kTooLarge);
      }
      dispatch(cp);
      return;
    }
    answerNow(c, 413, "", true);
  }

  // ---- Request body ----

  // Hands `n` decoded body bytes on; returns how many were taken (fewer while the pipe is full).
  size_t deliver(Conn& c, const char* p, size_t n, Step* step) {
    if (c.bodyBytes + n > kMaxBodyBytes) {
      *step = Step::kTooLarge;
      return 0;
    }
    const size_t took = c.stream ? c.ex->pipe->Put(p, n) : (c.ex->req.body.append(p, n), n);
    c.bodyBytes += took;
    if (took < n) *step = Step::kFull;
    return took;
  }

  Step decode(Conn& c) {
    size_t pos = 0;
    Step step = Step::kMore;
    auto data = [&](uint64_t* left) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(*left, c.in.size() - pos));
      if (n == 0) return false;
      const size_t took = deliver(c, c.in.data() + pos, n, &step);
      pos += took;
      *left -= took;
      return step == Step::kMore;
    };
    while (step == Step::kMore) {
      if (c.body == BodyKind::kLength) {
        if (c.remaining == 0) {
          step = Step::kDone;
        } else if (!data(&c.remaining)) {
          break;
        }
        continue;
      }
      if (c.chunk == ChunkState::kData) {
        if (c.remaining == 0) {
          c.chunk = ChunkState::kDataEnd;
        } else if (!data(&c.remaining)) {
          break;
        }
        continue;
      }
      // A line: a chunk size, the end of a chunk's data, or a trailer.
      const size_t nl = c.in.find('\n', pos);
      if (nl == std::string::npos) {
        if (c.in.size() - pos > kMaxHeaderLineBytes) step = Step::kBad;
        break;
      }
      if (nl + 1 - pos > kMaxHeaderLineBytes) {
        step = Step::kBad;
        break;
      }
      std::string_view line(c.in.data() + pos, nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = nl + 1;
      if (c.chunk == ChunkState::kDataEnd) {
        if (!line.empty()) step = Step::kBad;
        c.chunk = ChunkState::kSize;
      } else if (c.chunk == ChunkState::kTrailer) {
        c.trailerBytes += line.size() + 2;
        if (line.empty()) step = Step::kDone;
        if (c.trailerBytes > kMaxTrailerBytes) step = Step::kBad;
      } else {
        std::string_view size = line.substr(0, line.find(';'));
        size = trim(size);
        uint64_t n = 0;
        if (size.empty() || size.size() > 16 ||
            !absl::SimpleHexAtoi(absl::string_view(size.data(), size.size()), &n) ||
            size.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
          step = Step::kBad;
        } else if (n == 0) {
          c.chunk = ChunkState::kTrailer;
        } else {
          c.remaining = n;
          c.chunk = ChunkState::kData;
        }
      }
    }
    c.in.erase(0, pos);
    return step;
  }

  void readBody(const std::shared_ptr<Conn>& cp) {
    Conn& c = *cp;
    const Step step = decode(c);
    switch (step) {
      case Step::kMore:
        setInterest(c, c.peerClosed ? 0u : static_cast<uint32_t>(EPOLLIN));
        if (!c.timed) setTimer(c, limits_.ioTimeout);
        return;
      case Step::kFull:
        // The handler has not taken what the pipe holds: the socket waits until it does.
        clearTimer(c);
        setInterest(c, 0);
        return;
      case Step::kDone:
        c.bodyOpen = false;
        clearTimer(c);
        setInterest(c, 0);
        if (c.stream) {
          c.ex->pipe->Finish(BodyPipe::kDone);
        } else {
          dispatch(cp);
        }
        return;
      case Step::kBad:
      case Step::kTooLarge:
        c.bodyOpen = false;
        c.closeAfter = true;
        clearTimer(c);
        setInterest(c, 0);
        if (c.stream) {
          c.ex->pipe->Finish(step == Step::kBad ? BodyPipe::kCutShort : BodyPipe::kTooLarge);
        } else if (step == Step::kTooLarge && c.ex->route->onTooLarge) {
          c.ex->req.body.clear();
          c.ex->req.body.shrink_to_fit();
          c.ex->tooLarge = true;
          c.ex->res.status = 413;
          dispatch(cp);
        } else {
          answerNow(c, step == Step::kBad ? 400 : 413, "", true);
        }
        return;
    }
  }

  // No more body data comes (time-out or the peer's end of input).
  void bodyCutShort(Conn& c) {
    c.bodyOpen = false;
    c.closeAfter = true;
    clearTimer(c);
    setInterest(c, 0);
    if (c.stream) {
      c.ex->pipe->Finish(BodyPipe::kCutShort);  // the route answers
    } else if (c.peerClosed) {
      closeConn(c);
    } else {
      answerNow(c, 400, "", true);
    }
  }

  void onTimeout(const std::shared_ptr<Conn>& cp) {
    Conn& c = *cp;
    if (c.state == State::kRequest && c.bodyOpen) {
      bodyCutShort(c);
    } else {
      closeConn(c);
    }
  }

  // ---- Handlers ----

  // Runs the request's handler on its pool, or answers 503 when the pool is full. False when the
  // request was answered here.
  bool dispatch(const std::shared_ptr<Conn>& cp) {
    Conn& c = *cp;
    const bool waits = c.ex->route->waits;
    size_t& busy = waits ? waitingBusy_ : quickBusy_;
    const size_t room = waits ? limits_.waitingThreads + limits_.waitingQueue
                              : limits_.quickThreads + limits_.quickQueue;
    if (busy >= room) {
      answerNow(c, 503, "server busy, try again later\n", c.bodyOpen || c.closeAfter);
      return false;
    }
    ++busy;
    c.waitingPool = waits;
    c.handlerRunning = true;
    if (!c.bodyOpen) {
      // Nothing is read while the handler runs (a next request waits in the socket).
      clearTimer(c);
      setInterest(c, 0);
    }
    std::shared_ptr<Exchange> ex = c.ex;
    (waits ? waiting_ : quick_).Submit([this, cp, ex](std::stop_token st) {
      if (!st.stop_requested()) runHandler(*ex);
      if (ex->pipe) ex->pipe->HandlerDone();
      post([this, cp, ex] { finished(cp, *ex); });
    });
    return true;
  }

  static void runHandler(Exchange& ex) {
    const ServerRoute& r = *ex.route;
    try {
      if (ex.tooLarge && r.onTooLarge) {
        r.onTooLarge(ex.req, ex.res);
      } else if (r.readerHandler) {
        BodyPipe& pipe = *ex.pipe;
        httplib::ContentReader reader(
            [&](httplib::ContentReceiver receiver) { return pipe.Read(ex.res, receiver); },
            [](httplib::MultipartContentHeader, httplib::ContentReceiver) { return false; });
        r.readerHandler(ex.req, ex.res, reader);
      } else {
        r.handler(ex.req, ex.res);
      }
    } catch (...) {
      reportCrash(ex.req, std::current_exception());
      ex.res = httplib::Response();
      ex.res.status = 500;
      ex.res.set_content("internal server error\n", kTextType);
    }
  }

  void finished(const std::shared_ptr<Conn>& cp, Exchange& ex) {
    Conn& c = *cp;
    (c.waitingPool ? waitingBusy_ : quickBusy_)--;
    c.handlerRunning = false;
    if (c.closed) return;
    if (c.bodyOpen) {
      // The handler answered before its body was all in: the rest is not read.
      c.bodyOpen = false;
      c.closeAfter = true;
      clearTimer(c);
    }
    if (ex.res.status == -1) ex.res.status = 200;
    if (absl::EqualsIgnoreCase(ex.res.get_header_value("Connection"), "close")) c.closeAfter = true;
    respond(c, ex.res);
  }

  // ---- Answers ----

  // Answers from the I/O thread (refusals, 404, 503) with a one-line text.
  void answerNow(Conn& c, int status, std::string text, bool close) {
    if (close) c.closeAfter = true;
    if (c.state != State::kRequest) {
      c.state = State::kRequest;
      setEvictable(c, false);
    }
    c.bodyOpen = false;
    httplib::Response res;
    res.status = status;
    if (!text.empty()) res.set_content(std::move(text), kTextType);
    respond(c, res);
  }

  void respond(Conn& c, httplib::Response& res) {
    if (stopping()) c.closeAfter = true;
    res.headers.erase("Content-Length");
    res.headers.erase("Connection");
    res.headers.erase("Keep-Alive");
    std::string& out = c.out;
    out = statusLine(res.status);
    if (c.closeAfter) {
      res.set_header("Connection", "close");
    } else {
      res.set_header("Keep-Alive", absl::StrCat("timeout=", limits_.idleTimeout.count() / 1000));
    }
    if (!res.body.empty() && !res.has_header("Content-Type")) {
      res.set_header("Content-Type", "text/plain");
    }
    res.set_header("Content-Length", std::to_string(res.body.size()));
    for (const auto& [k, v] : res.headers) absl::StrAppend(&out, k, ": ", v, "\r\n");
    out += "\r\n";
    if (!c.headOnly) out += res.body;
    res.body.clear();
    c.outOff = 0;
    c.state = State::kWrite;
    c.ex.reset();
    setEvictable(c, false);
    setTimer(c, limits_.ioTimeout);
    setInterest(c, EPOLLOUT);
    flush(c);
  }

  void flush(Conn& c) {
    while (c.outOff < c.out.size()) {
      const ssize_t n =
          ::send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        closeConn(c);
        return;
      }
      c.outOff += static_cast<size_t>(n);
      setTimer(c, limits_.ioTimeout);
    }
    if (!c.closeAfter) {
      toIdle(c, limits_.idleTimeout);
      if (!c.in.empty()) ready_.push_back(conns_.at(c.fd));
      return;
    }
    if (c.peerClosed) {
      closeConn(c);
      return;
    }
    // What the peer still sends (the rest of a refused body) is read and dropped until it closes,
    // so that it receives the answer instead of a reset.
    ::shutdown(c.fd, SHUT_WR);
    c.state = State::kLinger;
    c.in.clear();
    c.in.shrink_to_fit();
    c.out.clear();
    c.out.shrink_to_fit();
    setEvictable(c, true);
    setTimer(c, limits_.ioTimeout);
    setInterest(c, EPOLLIN);
  }

  bool stopping() {
    std::lock_guard lk(mu_);
    return stopRequested_;
  }

  const std::map<std::string, ServerRoute> routes_;
  ServerLimits limits_;
  common::WorkerPool quick_;
  common::WorkerPool waiting_;
  int listenFd_ = -1;
  std::string localAddr_;
  int localPort_ = 0;

  mutable std::mutex mu_;
  std::condition_variable served_;
  bool stopRequested_ = false;  // guarded by mu_
  bool serving_ = false;        // guarded by mu_
  size_t open_ = 0;             // guarded by mu_
  int wakeFd_ = -1;             // guarded by mu_ (written by the loop thread before it serves)
  std::vector<std::function<void()>> posted_;  // guarded by mu_

  // Loop thread only.
  int epollFd_ = -1;
  std::unordered_map<int, std::shared_ptr<Conn>> conns_;
  std::unordered_map<std::string, size_t> perClient_;
  std::list<Conn*> evictable_;  // oldest first
  std::multimap<Clock::time_point, Conn*> timers_;
  std::deque<std::shared_ptr<Conn>> ready_;  // connections with a next request in their input
  bool acceptPaused_ = false;
  Clock::time_point acceptResume_;
  size_t quickBusy_ = 0;
  size_t waitingBusy_ = 0;
  std::string scratch_;
};

EventServer::EventServer(std::map<std::string, ServerRoute> routes, ServerLimits limits)
    : loop_(std::make_unique<Loop>(std::move(routes), limits)) {}

EventServer::~EventServer() { Stop(); }

absl::Status EventServer::Bind(const std::string& host, int* port) {
  return loop_->Bind(host, port);
}

absl::Status EventServer::Serve() { return loop_->Serve(); }

void EventServer::Stop() { loop_->Stop(); }

size_t EventServer::Connections() const { return loop_->Connections(); }

}  // namespace agent::http
