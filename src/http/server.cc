#include "src/http/server.h"

#include "src/http/minihost.h"
#include "src/http/upload.h"

#include <execinfo.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "src/core/config.h"
#include "src/core/log.h"
#include "src/core/stdlog.h"
#include "src/http/routes.h"

namespace agent::http {

namespace {

constexpr char kLoopbackHost[] = "127.0.0.1";
constexpr char kLoopbackOnlyText[] = "forbidden: this route answers on the loopback address only\n";

// Writes the crash of one request to standard error: what was thrown, the request, and the stack
// of the request thread where the guard caught it.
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

// The library's pool with its threads named, so that operators can tell them in thread lists.
class NamedThreadPool : public httplib::ThreadPool {
 public:
  NamedThreadPool(size_t n, const char* name) : httplib::ThreadPool(n), name_(name) {}
  void enqueue(std::function<void()> fn) override {
    httplib::ThreadPool::enqueue([name = name_, fn = std::move(fn)] {
      thread_local bool named = (::pthread_setname_np(::pthread_self(), name), true);
      (void)named;
      fn();
    });
  }

 private:
  const char* name_;
};

// Why `host`:`port` cannot be bound: the library reports a failed bind without its reason, so the
// bind is tried once more on a socket of our own with the same options. Empty when that bind
// succeeds (the port was freed meanwhile).
std::string bindFailureReason(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return ::gai_strerror(rc);
  }
  std::string reason;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      reason = std::strerror(errno);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 1) != 0) {
      reason = std::strerror(errno);
    } else {
      reason.clear();
    }
    ::close(fd);
    if (reason.empty()) break;
  }
  ::freeaddrinfo(found);
  return reason;
}

// One connection's socket as the library reads and writes it, through a read buffer, with the
// library's time limits on each wait. It holds request heads to their limits: the library reads
// every line of a request (the request line and header lines, and the chunk sizes and trailers of
// a chunked body) one byte per call, so a line is a run of one-byte reads, while body data is read
// in larger calls. A head that grows too long stops the reads (and the library's own answer to
// the failed read), and the connection's loop answers it; a body line that grows too long stops
// the reads, and the library or the route answers the broken body as usual.
class ConnectionStream : public httplib::Stream {
 public:
  enum class Refusal { kNone, kRequestLine, kHead, kBodyLine };

  ConnectionStream(int fd, timeval readLimit, timeval writeLimit)
      : fd_(fd), readMs_(toMs(readLimit)), writeMs_(toMs(writeLimit)) {}

  // Waits up to `seconds` for the first byte of another request (or the peer's close).
  bool WaitForRequest(time_t seconds) const {
    return begin_ < end_ || waitFor(POLLIN, static_cast<int>(seconds * 1000));
  }
  // A request starts: what is read from here on is its head, up to the empty line that ends it.
  void BeginRequest() {
    inHead_ = true;
    headBytes_ = 0;
    lineBytes_ = 0;
    lines_ = 0;
  }
  Refusal refusal() const { return refusal_; }

  // Answers the refused head (431, or 414 for a request line) with a one-line text. The rest of
  // what the peer sent is left unread: the connection is closed next.
  void AnswerRefusedHead() {
    const bool uri = refusal_ == Refusal::kRequestLine;
    const std::string text = uri ? "request line too long\n" : "request header fields too large\n";
    const std::string answer =
        absl::StrCat("HTTP/1.1 ", uri ? "414 URI Too Long" : "431 Request Header Fields Too Large",
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ", text.size(),
                     "\r\nConnection: close\r\n\r\n", text);
    for (size_t done = 0; done < answer.size();) {
      const ssize_t n = send(answer.data() + done, answer.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }

  bool is_readable() const override { return begin_ < end_ || waitFor(POLLIN, readMs_); }
  bool is_writable() const override { return waitFor(POLLOUT, writeMs_); }

  ssize_t read(char* ptr, size_t size) override {
    if (refusal_ != Refusal::kNone) return -1;
    if (size != 1) {
      // Body data: any line run and the head are over.
      inHead_ = false;
      lineBytes_ = 0;
      if (begin_ == end_ && size >= sizeof buf_) return recvWait(ptr, size);
      if (begin_ == end_ && !fill()) return eof_ ? 0 : -1;
      const size_t n = std::min(size, end_ - begin_);
      std::memcpy(ptr, buf_ + begin_, n);
      begin_ += n;
      return static_cast<ssize_t>(n);
    }
    if (begin_ == end_ && !fill()) return eof_ ? 0 : -1;
    const char c = buf_[begin_++];
    *ptr = c;
    ++lineBytes_;
    if (inHead_) ++headBytes_;
    if (lineBytes_ > kMaxHeaderLineBytes || (inHead_ && headBytes_ > kMaxHeaderBytes)) {
      refusal_ = !inHead_      ? Refusal::kBodyLine
                 : lines_ == 0 ? Refusal::kRequestLine
                               : Refusal::kHead;
      return -1;
    }
    if (c == '\n') {
      // The library ends a head at the first empty line ending in CR LF after the request line.
      if (inHead_ && lines_ > 0 && lineBytes_ == 2 && prev_ == '\r') inHead_ = false;
      ++lines_;
      lineBytes_ = 0;
    }
    prev_ = c;
    return 1;
  }

  ssize_t write(const char* ptr, size_t size) override {
    // The library's answer to a refused head (400) gives way to the refusal's own.
    if (refusal_ == Refusal::kRequestLine || refusal_ == Refusal::kHead) return -1;
    return send(ptr, size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  static int toMs(timeval t) { return static_cast<int>(t.tv_sec * 1000 + t.tv_usec / 1000); }

  // True when the socket is ready for `events` within `ms`.
  bool waitFor(short events, int ms) const {
    pollfd p{fd_, events, 0};
    for (;;) {
      const int r = ::poll(&p, 1, ms);
      if (r < 0 && errno == EINTR) continue;
      return r > 0;
    }
  }

  ssize_t recvWait(char* ptr, size_t size) {
    if (!waitFor(POLLIN, readMs_)) return -1;
    for (;;) {
      const ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  // Refills the empty buffer; false at the end of input, on an error or after the read limit.
  bool fill() {
    begin_ = end_ = 0;
    const ssize_t n = recvWait(buf_, sizeof buf_);
    if (n <= 0) {
      eof_ = n == 0;
      return false;
    }
    end_ = static_cast<size_t>(n);
    return true;
  }

  ssize_t send(const char* ptr, size_t size) {
    if (!waitFor(POLLOUT, writeMs_)) return -1;
    for (;;) {
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  using NameFn = int (*)(int, sockaddr*, socklen_t*);
  void address(NameFn name, std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (name(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    if (a.ss_family == AF_INET) {
      port = ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    } else if (a.ss_family == AF_INET6) {
      port = ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    } else {
      return;
    }
    char host[NI_MAXHOST];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof host, nullptr, 0,
                      NI_NUMERICHOST) == 0) {
      ip = host;
    }
  }

  const int fd_;
  const int readMs_;
  const int writeMs_;
  char buf_[4096];
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool inHead_ = false;
  size_t headBytes_ = 0;
  size_t lineBytes_ = 0;  // of the current run of one-byte reads since its last line feed
  size_t lines_ = 0;      // lines of the head so far
  char prev_ = 0;
  Refusal refusal_ = Refusal::kNone;
};

}  // namespace

bool BoundedServer::process_and_close_socket(socket_t sock) {
  ConnectionStream strm(sock, timeval{read_timeout_sec_, read_timeout_usec_},
                        timeval{write_timeout_sec_, write_timeout_usec_});
  bool ret = false;
  // As the library's own loop: at most keep_alive_max_count_ requests, the last one answered with
  // "Connection: close", each awaited for keep_alive_timeout_sec_.
  for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    if (!strm.WaitForRequest(keep_alive_timeout_sec_)) break;
    strm.BeginRequest();
    bool closed = false;
    ret = process_request(strm, left == 1, closed, nullptr);
    const ConnectionStream::Refusal refusal = strm.refusal();
    if (refusal == ConnectionStream::Refusal::kRequestLine ||
        refusal == ConnectionStream::Refusal::kHead) {
      strm.AnswerRefusedHead();
      ret = false;
    }
    if (!ret || closed || refusal != ConnectionStream::Refusal::kNone) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

namespace {

// Paths are literal; the library takes patterns, so the characters a pattern treats specially are
// escaped.
std::string literalPattern(std::string_view path) {
  std::string pattern;
  for (char c : path) {
    if (std::strchr(".^$|()[]{}*+?\\", c) != nullptr) pattern.push_back('\\');
    pattern.push_back(c);
  }
  return pattern;
}

}  // namespace

std::vector<Route> router() {
  std::vector<Route> routes = PprofRoutes();
  for (Route& r : ApiRoutes()) routes.push_back(std::move(r));
  // Samples under the agent's own identity: loopback only. Uploads carry the caller's token.
  routes.emplace_back("/api/update", HandleUpdate, /*loopbackOnly=*/true);
  routes.emplace_back("/api/upload", HandleUpload);
  return routes;
}

std::vector<Route> router4BareMetal() {
  std::vector<Route> routes = PprofRoutes();
  routes.emplace_back("GET", "/host", HandleHost);
  routes.emplace_back("/upload", HandleUpload4MiniHost);
  routes.emplace_back("/heartbeat", HandleHeartbeat4MiniHost);
  routes.emplace_back("/process", HandleProcessCollectTask4MiniHost);
  routes.emplace_back("/klog", HandleKLogConfMiniHost);
  return routes;
}

Listener::Listener(std::string host, int port, bool loopback, std::vector<Route> routes)
    : host_(std::move(host)), port_(port), loopback_(loopback) {
  server_.new_task_queue = [] { return new NamedThreadPool(kRequestThreads, "agent-http"); };
  // SO_REUSEADDR only: the library's default (SO_REUSEPORT) would let a second process bind the
  // same port and take half of the connections.
  server_.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server_.set_payload_max_length(kMaxBodyBytes);
  // Headers and body go out in separate writes; without this the body waits for the client's
  // delayed acknowledgement of the headers.
  server_.set_tcp_nodelay(true);
  // The default handler would put the exception's text into a response header.
  server_.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        reportCrash(req, ep);
        res.status = 500;
        res.set_content("internal server error\n", kTextType);
      });
  std::map<std::string, httplib::Server::Handler> tooLarge;  // "METHOD path" -> answer
  for (Route& r : routes) {
    if (r.onTooLarge && (loopback_ || !r.loopbackOnly)) {
      tooLarge.emplace(r.method + " " + r.path, std::move(r.onTooLarge));
    }
    httplib::Server::Handler h = std::move(r.handler);
    if (r.readerHandler && !(r.loopbackOnly && !loopback_)) {
      server_.Post(literalPattern(r.path), std::move(r.readerHandler));
      continue;
    }
    if (r.loopbackOnly && !loopback_) {
      h = [](const httplib::Request&, httplib::Response& res) {
        ReplyText(res, kLoopbackOnlyText, 403);
      };
    }
    const std::string pattern = literalPattern(r.path);
    if (r.method == "GET") {
      server_.Get(pattern, std::move(h));
    } else if (r.method == "POST") {
      server_.Post(pattern, std::move(h));
    }
  }
  if (!tooLarge.empty()) {
    auto onError = [tooLarge = std::move(tooLarge)](const httplib::Request& req,
                                                    httplib::Response& res) {
      if (res.status != 413) return httplib::Server::HandlerResponse::Unhandled;
      auto it = tooLarge.find(req.method + " " + req.path);
      if (it == tooLarge.end()) return httplib::Server::HandlerResponse::Unhandled;
      it->second(req, res);
      return httplib::Server::HandlerResponse::Handled;
    };
    server_.set_error_handler(httplib::Server::HandlerWithResponse(std::move(onError)));
  }
}

Listener::~Listener() { Stop(); }

std::string Listener::Address() const { return absl::StrCat(host_, ":", port_); }

absl::Status Listener::Bind() {
  if (port_ == 0) {
    int p = server_.bind_to_any_port(host_);
    if (p > 0) {
      port_ = p;
      bound_ = true;
      return absl::OkStatus();
    }
  } else if (server_.bind_to_port(host_, port_)) {
    bound_ = true;
    return absl::OkStatus();
  }
  std::string reason = bindFailureReason(host_, port_);
  return absl::UnavailableError(
      absl::StrCat("listen tcp ", Address(), ": bind failed", reason.empty() ? "" : ": ", reason));
}

absl::Status Listener::Serve() {
  ::pthread_setname_np(::pthread_self(), "agent-http-acc");
  served_ = true;
  if (server_.listen_after_bind()) return absl::OkStatus();
  return absl::UnavailableError(absl::StrCat("serve ", Address(), " ended"));
}

void Listener::Start() {
  served_ = true;
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "agent-http-acc");
    server_.listen_after_bind();
  });
  // Stop only takes effect once the serving loop runs; the socket already accepts meanwhile.
  while (!server_.is_running()) std::this_thread::yield();
}

void Listener::Stop() {
  // The server's stop closes the socket only while the serving loop runs: a bound socket never
  // served gets a loop that the stop below ends at once.
  if (bound_ && !served_) Start();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

absl::Status BindAgentListeners(const std::string& ip, int port,
                                std::vector<std::unique_ptr<Listener>>* out) {
  std::vector<std::pair<std::string, bool>> hosts;  // address, loopback
  if (ip != kLoopbackHost) hosts.emplace_back(ip, false);
  hosts.emplace_back(kLoopbackHost, true);
  // With port 0 the free port the first listener took may be in use on the second address: the
  // pair is bound again on another free port, a bounded number of times.
  constexpr int kFreePortAttempts = 20;
  absl::Status s;
  for (int attempt = 0; attempt < (port == 0 ? kFreePortAttempts : 1); ++attempt) {
    out->clear();
    int bound = port;
    for (const auto& [host, loopback] : hosts) {
      auto l = std::make_unique<Listener>(host, bound, loopback, router());
      if (s = l->Bind(); !s.ok()) break;
      // The next listener binds the port this one took.
      bound = l->port();
      out->push_back(std::move(l));
    }
    if (s.ok()) return s;
    // Only the later listener's port can be taken; a first listener that failed fails again.
    if (out->empty()) break;
  }
  out->clear();
  return s;
}

absl::Status startHttp4BareMetal(const std::string& host) {
  auto cfg = core::Config();
  if (!cfg->http.enabled) return absl::UnavailableError("http server is unavailable");
  Listener l(host, static_cast<int>(cfg->http.listen_port), false, router4BareMetal());
  absl::Status s = l.Bind();
  if (s.ok()) s = l.Serve();
  if (!s.ok()) {
    core::ERRORF("[http][startHttp4BareMetal] http server listen %s failed, err: %s", l.Address(),
                 std::string(s.message()));
  }
  return s;
}

void StartHttp() {
  auto cfg = core::Config();
  if (!cfg->http.enabled) return;
  const std::string ip = cfg->ip;
  const int port = static_cast<int>(cfg->http.listen_port);
  std::vector<std::unique_ptr<Listener>> listeners;
  // The agent ends: the reason goes to standard error and to the log, which is written out first.
  auto fatal = [](const std::string& err) {
    core::ERRORF("[http][StartHttp] http server failed, the agent ends, err: %s", err);
    core::FlushLog();
    STDFATAL("[ERROR][http][StartHttp] ", err);
  };
  absl::Status s = BindAgentListeners(ip, port, &listeners);
  if (!s.ok()) fatal(std::string(s.message()));
  const std::string own = absl::StrCat(ip, ":", port);
  const std::string loopback = absl::StrCat(kLoopbackHost, ":", port);
  STDLOG("[INFO][http][StartHttp] http listening", own, loopback);

  // The own-address listener (absent when it is the loopback one) and the mini-host listener
  // serve on threads of their own for the life of the process.
  // Serving only returns when it failed (there is no orderly stop); either way the agent ends.
  auto fail = [fatal](const absl::Status& err, const std::string& addr) {
    fatal(err.ok() ? "serve " + addr + " ended" : std::string(err.message()));
  };
  for (size_t i = 0; i + 1 < listeners.size(); ++i) {
    std::thread([l = listeners[i].get(), fail] { fail(l->Serve(), l->Address()); }).detach();
  }
  std::thread([miniHost = absl::StrCat(kBareMetalHost, ":", port)] {
    absl::Status err = startHttp4BareMetal();
    if (!err.ok()) {
      core::ERRORF("[http][StartHttp] listen address: %s for BareMetal failed, err: %s", miniHost,
                   std::string(err.message()));
    } else {
      core::INFOF("[http][StartHttp] listening address: %s for BareMetal", miniHost);
    }
  }).detach();
  // Serving only ends on an error; the listeners live as long as the process.
  Listener* lo = listeners.back().get();
  absl::Status err = lo->Serve();
  fail(err, lo->Address());
}

}  // namespace agent::http
