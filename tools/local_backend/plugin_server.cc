/*
 * Serves the regular files directly inside one directory over HTTP on the loopback address. Start
 * checks the directory, sets up the handlers, binds the port and only then starts a thread that
 * runs the serving loop. Each request goes to answer, which reads the file afresh and reports the
 * outcome to the callback. Destruction goes through Stop, so the thread is joined before the
 * members it uses are destroyed.
 */
#include "tools/local_backend/plugin_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "absl/status/status.h"

namespace agent::local_backend {

namespace {

constexpr char kHost[] = "127.0.0.1";
constexpr size_t kThreads = 2;

// The whole regular file `name` directly inside `dir`; false when there is none by that name.
bool readPlainFile(const std::string& dir, const std::string& name, std::string* body) {
  // The explicit length 2 keeps the NUL in the search set. Without that check, c_str() would cut a
  // name such as "a\0b" down to "a" and open a different file.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    return false;
  }
  // O_NOFOLLOW: a link inside the directory could point anywhere.
  int fd = ::open((dir + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; this test on the open
  // descriptor then rejects it, along with directories and devices.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  body->clear();
  char buf[64 * 1024];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A failed read makes the whole result false, so a partly filled body is never served.
    if (n < 0) ok = false;
    if (n <= 0) break;
    body->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

}  // namespace

PluginServer::PluginServer(std::string dir, OnRequest onRequest)
    : dir_(std::move(dir)), onRequest_(std::move(onRequest)) {}

absl::StatusOr<std::unique_ptr<PluginServer>> PluginServer::Start(std::string dir, int port,
                                                                  OnRequest onRequest) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return absl::NotFoundError("plugin directory " + dir + " is not a directory");
  }
  std::unique_ptr<PluginServer> s(new PluginServer(std::move(dir), std::move(onRequest)));
  s->server_.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  // SO_REUSEADDR only: the library's default (SO_REUSEPORT) would let a second server bind the
  // same port and take half of the connections.
  s->server_.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  s->server_.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("internal server error\n", "text/plain");
      });
  // Every request is answered here, before the library's pattern routing.
  PluginServer* self = s.get();
  // The raw pointer stays valid when the unique_ptr is moved to the caller, because the object
  // itself does not move.
  s->server_.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    self->answer(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  if (port == 0) {
    s->port_ = s->server_.bind_to_any_port(kHost);
  } else if (s->server_.bind_to_port(kHost, port)) {
    s->port_ = port;
  }
  // A failed fixed bind leaves port_ at 0, and a failed free-port bind gives a negative value.
  if (s->port_ <= 0) {
    return absl::UnavailableError("plugin server cannot listen on " + std::string(kHost) + ":" +
                                  std::to_string(port));
  }
  s->thread_ = std::thread([self] { self->server_.listen_after_bind(); });
  // Stop only takes effect once the serving loop runs; the socket already accepts meanwhile.
  while (!s->server_.is_running()) std::this_thread::yield();
  return s;
}

PluginServer::~PluginServer() { Stop(); }

std::string PluginServer::UrlPrefix() const {
  return "http://" + std::string(kHost) + ":" + std::to_string(port_) + "/";
}

void PluginServer::Stop() {
  server_.stop();
  // When Start fails before creating the thread, there is nothing to join.
  if (thread_.joinable()) thread_.join();
}

void PluginServer::answer(const httplib::Request& req, httplib::Response& res) {
  // "/a.js" gives "a.js", while "/" gives an empty name, which ends in 404.
  const std::string name = req.path.rfind('/', 0) == 0 ? req.path.substr(1) : "";
  if (req.method != "GET" && req.method != "HEAD") {
    res.status = 405;
    res.set_content("only GET is served\n", "text/plain");
  } else if (std::string body; readPlainFile(dir_, name, &body)) {
    res.status = 200;
    res.set_content(std::move(body), "application/octet-stream");
  } else {
    res.status = 404;
    res.set_content("not found\n", "text/plain");
  }
  // Runs on a pool thread, possibly two at once, and also for 404 and 405 answers. For HEAD the
  // size is still that of the full body.
  if (onRequest_) onRequest_(name, res.status, res.body.size(), req.remote_addr);
}

}  // namespace agent::local_backend
