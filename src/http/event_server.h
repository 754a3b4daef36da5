// The HTTP/1.1 server under each of the agent's listeners: one I/O thread per listener accepts and
// reads every connection through epoll (non-blocking sockets, one state machine per connection),
// and the handlers run on two worker pools, never on the I/O thread.
//
// - A request head is held to kMaxHeaderLineBytes per line and kMaxHeaderBytes in all (431, or
//   414 for the request line); a body (Content-Length or chunked) to kMaxBodyBytes (413).
// - Quick routes run on a small pool; routes that can wait (uploads that call the back end, a CPU
//   profile, a reload) run on a bounded pool of their own, and when its threads and queue are all
//   taken the request is answered 503 at once. So waiting routes never hold up the quick ones.
// - A route that reads its own body gets it through a small bounded buffer per connection that the
//   I/O thread fills as the body arrives: while the buffer is full the socket is not read, so a
//   request costs at most a few hundred KiB whatever its body.
// - Idle kept-alive connections cost no thread and no wake-up until their time-out. The number of
//   connections is capped, in all and per client address; at a cap the oldest connection without a
//   request in progress (idle, or still sending its head) is closed for the newcomer, so a client
//   holding many idle connections cannot keep another out.
// - Time-outs: an idle kept-alive connection, an unfinished head, a body that stops arriving (the
//   route sees its body cut short), an answer the peer does not take.
//
// Thread-safety: Serve runs the I/O loop on the calling thread; Stop may be called from any other
// thread. Handlers run on the pools' threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include <httplib.h>

#include "absl/status/status.h"

namespace agent::http {

struct ServerLimits {
  // Open connections of the listener; 0: DefaultMaxConnections().
  size_t maxConnections = 0;
  // Open connections from one client address; 0: a quarter of maxConnections.
  size_t maxPerClient = 0;
  // A kept-alive connection without a request is closed after this long.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
  // A request head must be complete this long after its first byte.
  std::chrono::milliseconds headTimeout{std::chrono::seconds(10)};
  // A body with no data for this long is cut short; an answer the peer takes nothing of for this
  // long is abandoned.
  std::chrono::milliseconds ioTimeout{std::chrono::seconds(5)};
  size_t quickThreads = 2;
  size_t quickQueue = 64;
  size_t waitingThreads = 8;
  size_t waitingQueue = 8;
  // Body bytes of a reader route held between the socket and the handler.
  size_t bodyBuffer = 256u << 10;
};

// The connection cap of one listener: an eighth of the soft descriptor limit, at most 1024, so
// that the agent's three listeners together keep most descriptors for the collectors and plugins.
size_t DefaultMaxConnections();

// One entry of the server's routing table, matched by method and exact path.
struct ServerRoute {
  httplib::Server::Handler handler;
  httplib::Server::HandlerWithContentReader readerHandler;  // set instead of `handler`
  httplib::Server::Handler onTooLarge;                      // optional, see Route
  bool waits = false;                                       // runs on the waiting pool
};

class EventServer {
 public:
  // `routes` maps "METHOD path" to its route. The quick pool's threads are named "agent-http", the
  // waiting pool's "agent-http-wait"; the I/O thread is the one that calls Serve.
  EventServer(std::map<std::string, ServerRoute> routes, ServerLimits limits);
  ~EventServer();
  EventServer(const EventServer&) = delete;
  EventServer& operator=(const EventServer&) = delete;

  // Binds and listens on host:port with SO_REUSEADDR only (port 0: a free port). Returns the port,
  // or the reason the bind failed.
  absl::Status Bind(const std::string& host, int* port);
  // Runs the I/O loop until Stop. An error when the loop cannot run.
  absl::Status Serve();
  // Ends the loop (waits for it to leave Serve), closes every connection and the listening socket,
  // then lets running handlers finish (handlers waiting for body data see it cut short) and drops
  // the queued ones. A server bound and never served just releases its socket.
  void Stop();
  // Connections open now (tests).
  size_t Connections() const;

 private:
  class Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace agent::http
