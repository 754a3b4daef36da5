// The agent's local HTTP interface: its listeners and their routing tables.
//
// The agent serves one routing table on two listeners, its own address and the loopback address
// (a single listener when the two are the same), and the mini-host table on a third. Every
// listener is an event-driven server (see event_server.h: one I/O thread, handlers on a pool for
// quick routes and a bounded one for routes that wait, connection caps and time-outs) with a crash
// guard (a handler that throws answers 500 and the agent goes on), a body limit of 64 MiB (413
// beyond), a request head limit of 64 KiB with lines of at most 8 KiB (431 beyond), and binds with
// SO_REUSEADDR only, so that a port already served by another process fails the bind instead of
// being shared.
//
// Routes that change the agent or expose its internals (see Route::loopbackOnly) answer only on
// the loopback listener; the other listeners answer them with 403 and a one-line text.
//
// Thread-safety: a Listener is driven by one owner thread (Bind, then Serve or Start, then Stop
// from any thread); handlers run on the listener's worker threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "absl/status/status.h"
#include "src/http/event_server.h"

namespace agent::http {

// Largest request body accepted; a larger one is answered 413.
inline constexpr size_t kMaxBodyBytes = 64u << 20;
// Longest line of a request head (the request line or one header line, line end included) and
// longest head (request line, header lines and the empty line that ends them). A longer head is
// answered 431 (414 when the request line is too long) and its connection closed. The lines of a
// chunked body (chunk sizes, trailers) have the same line limit: a longer one breaks the body.
inline constexpr size_t kMaxHeaderLineBytes = 8u << 10;
inline constexpr size_t kMaxHeaderBytes = 64u << 10;
// The address the mini-host listener serves in the agent.
inline constexpr char kBareMetalHost[] = "192.168.101.1";
// How long an idle kept-alive connection stays open: on the agent's listeners long enough for a
// scraper's next request (every 15 to 30 s) to reuse it, now that an idle connection costs neither
// a thread nor a wake-up; on the mini-host listener, which mini-hosts call over a fixed link, ten
// minutes.
inline constexpr std::chrono::seconds kIdleTimeout{60};
inline constexpr std::chrono::seconds kBareMetalIdleTimeout{600};

// One entry of a routing table.
struct Route {
  Route(std::string m, std::string p, httplib::Server::Handler h, bool loopbackOnly_ = false,
        httplib::Server::Handler onTooLarge_ = nullptr)
      : method(std::move(m)),
        path(std::move(p)),
        handler(std::move(h)),
        loopbackOnly(loopbackOnly_),
        onTooLarge(std::move(onTooLarge_)) {}

  // A POST route whose handler reads the body itself (so that a cut-short, badly chunked or
  // oversized body still gets the route's own answer).
  // Such a route waits (see `waits`) unless told otherwise.
  Route(std::string p, httplib::Server::HandlerWithContentReader h, bool loopbackOnly_ = false,
        bool waits_ = true)
      : method("POST"),
        path(std::move(p)),
        readerHandler(std::move(h)),
        loopbackOnly(loopbackOnly_),
        waits(waits_) {}

  std::string method;  // "GET" or "POST"
  std::string path;    // matched exactly
  httplib::Server::Handler handler;
  // Set instead of `handler` for a route that reads its own body.
  httplib::Server::HandlerWithContentReader readerHandler;
  // Answered only on the loopback listener; 403 elsewhere.
  bool loopbackOnly = false;
  // Writes the answer to a body above kMaxBodyBytes in place of the server's plain 413 (the upload
  // routes answer with their own result code). Unset: the plain 413.
  httplib::Server::Handler onTooLarge;
  // The handler may wait long (on the back end, a profile's duration, a reload): it runs on the
  // listener's bounded pool for such routes, so that it never holds up the quick ones.
  bool waits = false;
};

// `r` marked as a route that waits.
inline Route Waiting(Route r) {
  r.waits = true;
  return r;
}

// The agent's routing table (own and loopback listeners): the /api and /debug routes, the
// profiling pages first.
std::vector<Route> router();
// The mini-host routing table: the profiling pages, then the mini-host routes.
std::vector<Route> router4BareMetal();

// One HTTP server on one address.
class Listener {
 public:
  // `loopback` marks the listener on which loopback-only routes answer.
  Listener(std::string host, int port, bool loopback, std::vector<Route> routes,
           ServerLimits limits = ServerLimits{});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds host:port (port 0: a free port, then see port()). The error names the address.
  absl::Status Bind();
  // Serves until Stop; an error when serving ends otherwise.
  absl::Status Serve();
  // Serves on a thread of its own (tests and the benchmark).
  void Start();
  // Stops serving (see EventServer::Stop) and joins the thread of Start. A listener bound but
  // never served releases its socket here too.
  void Stop();
  // Connections open now.
  size_t Connections() const { return server_.Connections(); }

  int port() const { return port_; }
  const std::string& host() const { return host_; }
  // "host:port".
  std::string Address() const;

 private:
  std::string host_;
  int port_;
  EventServer server_;
  std::thread thread_;
};

// The own-address and loopback listeners of `ip` and `port` (one listener when `ip` is
// 127.0.0.1), each with the agent's routing table, bound. With `port` 0 the first listener takes
// a free port and the second binds the same one (another free port is tried when that one is in
// use on the second address). The error names the address that failed; nothing stays bound.
absl::Status BindAgentListeners(const std::string& ip, int port,
                                std::vector<std::unique_ptr<Listener>>* out);

// Serves the mini-host routing table on `host` and http.listen_port until serving ends; returns
// the error then, or at once when http.enabled is false ("http server is unavailable") or the bind
// fails. Logs the failure at ERROR.
absl::Status startHttp4BareMetal(const std::string& host = kBareMetalHost);

// Starts the HTTP interface from the running configuration and serves the loopback listener on
// the calling thread; does not return while the agent runs. Returns at once when http.enabled is
// false. A failed bind or serve of the own or loopback address ends the process with status 1.
void StartHttp();

// Reads the configuration file again and rebuilds the log from its log settings, as GET
// /api/reload does (the route and the agent's SIGHUP both come here; one reload at a time). A
// broken file is logged at ERROR and returned, and the running configuration and log stay.
absl::Status ReloadConfig();

}  // namespace agent::http
