// The listeners' server under idle, slow and waiting clients: real sockets on loopback addresses,
// a real HTTP client, and routes whose handlers the test holds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "src/core/config.h"
#include "src/http/routes.h"
#include "src/http/server.h"
#include "src/http/upload.h"
#include "tests/http/server_util.h"

namespace agent::http {
namespace {

// A connected TCP socket to `host`:`port` from the address `from` (any when empty); -1 on failure.
// Reads on it give up after 30 s.
int Dial(const std::string& host, int port, const std::string& from = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!from.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  for (size_t off = 0; off < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Everything the server sends until it closes the connection (or 30 s pass without data).
std::string ReadToClose(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  return out;
}

// True when the server has closed `fd` (a read sees the end), waiting for it.
bool ClosedByServer(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

// True when `fd` is still open on the server's side: nothing to read yet, no end.
bool StillOpen(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// Waits (real time, without a bound the test asserts) until `done` holds.
template <typename F>
void WaitFor(F done) {
  while (!done()) std::this_thread::yield();
}

// A gate that handlers wait at until the test opens it, counting who arrived.
class Gate {
 public:
  void Arrive() {
    std::unique_lock lk(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }
  void WaitArrived(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return arrived_ >= n; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

Route OkRoute() {
  return {"GET", "/ok",
          [](const httplib::Request&, httplib::Response& res) { ReplyText(res, "fine"); }};
}

std::unique_ptr<httplib::Client> Client(const std::string& host, int port) {
  auto c = std::make_unique<httplib::Client>(host, port);
  c->set_read_timeout(30, 0);
  return c;
}

TEST(EventServer, HundredsOfIdleConnectionsLeaveTheAgentAnswering) {
  core::GlobalConfig cfg;
  cfg.ip = "127.0.0.2";
  core::SetConfig(cfg);
  std::vector<std::unique_ptr<Listener>> ls;
  ASSERT_TRUE(BindAgentListeners("127.0.0.2", 0, &ls).ok());
  for (auto& l : ls) l->Start();
  const int port = ls[0]->port();
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    int fd = Dial("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // Half-sent requests hold connections as well as silent ones do.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(SendAll(idle[i], "GET /api/version HTTP/1.1\r\n"));
  for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
    auto r = Client(host, port)->Get("/api/version");
    ASSERT_TRUE(r) << host << ": " << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
  }
  for (int fd : idle) ::close(fd);
  for (auto& l : ls) l->Stop();
  core::SetConfig(core::GlobalConfig{});
}

// At a cap, the oldest connection without a request in progress is closed for the newcomer: of the
// newcomer's own address at the per-client cap, of any address at the total cap. A connection whose
// handler runs is never taken.
TEST(EventServer, AtACapTheOldestIdleConnectionMakesRoom) {
  Gate gate;
  std::vector<Route> routes = {
      OkRoute(),
      {"GET", "/held",
       [&](const httplib::Request&, httplib::Response& res) {
         gate.Arrive();
         ReplyText(res, "held");
       }},
  };
  ServerLimits limits;
  limits.maxConnections = 5;
  limits.maxPerClient = 3;
  Listener l("127.0.0.1", 0, true, routes, limits);
  ASSERT_TRUE(l.Bind().ok());
  l.Start();
  const int port = l.port();

  // Another address's connection is the oldest of all; then a request in progress and two idle
  // connections from 127.0.0.1 fill its share.
  const int other = Dial("127.0.0.1", port, "127.0.0.3");
  ASSERT_GE(other, 0);
  WaitFor([&] { return l.Connections() == 1; });
  const int busy = Dial("127.0.0.1", port);
  ASSERT_TRUE(SendAll(busy, "GET /held HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  gate.WaitArrived(1);
  const int idle1 = Dial("127.0.0.1", port);
  WaitFor([&] { return l.Connections() == 3; });
  const int idle2 = Dial("127.0.0.1", port);
  WaitFor([&] { return l.Connections() == 4; });

  // A newcomer from 127.0.0.1 takes the place of the oldest idle one of that address.
  auto r = Client("127.0.0.1", port)->Get("/ok");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->body, "fine");
  EXPECT_TRUE(ClosedByServer(idle1));
  EXPECT_TRUE(StillOpen(idle2));
  EXPECT_TRUE(StillOpen(other));

  // At the total cap a newcomer from a third address takes the oldest idle one of any address.
  WaitFor([&] { return l.Connections() == 3; });  // the client above has gone
  const int idle3 = Dial("127.0.0.1", port);
  WaitFor([&] { return l.Connections() == 4; });
  const int fill = Dial("127.0.0.1", port, "127.0.0.4");
  WaitFor([&] { return l.Connections() == 5; });
  const int newcomer = Dial("127.0.0.1", port, "127.0.0.5");
  ASSERT_TRUE(SendAll(newcomer, "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_NE(ReadToClose(newcomer).find("fine"), std::string::npos);
  EXPECT_TRUE(ClosedByServer(other));
  EXPECT_TRUE(StillOpen(idle2));

  // The held request was never closed: it is answered once its handler goes on.
  gate.Open();
  EXPECT_NE(ReadToClose(busy).find("held"), std::string::npos);
  for (int fd : {other, busy, idle1, idle2, idle3, fill, newcomer}) ::close(fd);
  l.Stop();
}

// Eight uploads whose handlers wait (as on a stalled back end) leave the quick routes answering;
// once the waiting routes' threads (and queue, none here) are all taken, one more is answered 503
// at once.
TEST(EventServer, WaitingHandlersDoNotHoldQuickRoutes) {
  Gate gate;
  std::vector<Route> routes = {
      OkRoute(),
      {"/upload",
       [&](const httplib::Request& req, httplib::Response& res,
           const httplib::ContentReader& reader) {
         Body body = ReadBody(req, res, reader);
         gate.Arrive();
         ReplyText(res, body.data);
       }},
  };
  ServerLimits limits;
  limits.waitingThreads = 8;
  limits.waitingQueue = 0;
  Listener l("127.0.0.1", 0, true, routes, limits);
  ASSERT_TRUE(l.Bind().ok());
  l.Start();
  const int port = l.port();
  std::vector<std::future<std::string>> uploads;
  auto upload = [&](int i) {
    return std::async(std::launch::async, [port, i] {
      auto r =
          Client("127.0.0.1", port)->Post("/upload", "upload " + std::to_string(i), "text/plain");
      return r ? std::to_string(r->status) + " " + r->body : httplib::to_string(r.error());
    });
  };
  for (int i = 0; i < 8; ++i) uploads.push_back(upload(i));
  gate.WaitArrived(8);
  for (int i = 0; i < 3; ++i) {
    auto r = Client("127.0.0.1", port)->Get("/ok");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->body, "fine");
  }
  auto refused = Client("127.0.0.1", port)->Post("/upload", "one too many", "text/plain");
  ASSERT_TRUE(refused) << httplib::to_string(refused.error());
  EXPECT_EQ(refused->status, 503);
  gate.Open();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(uploads[i].get(), "200 upload " + std::to_string(i));
  l.Stop();
}

// A route reading its own body gets it whole through the bounded buffer (filled and emptied many
// times over); a body that stops arriving is cut short for it, and for a route given its body
// whole the server answers 400.
TEST(EventServer, BodiesStreamToTheirRouteAndTimeOutWhenTheyStop) {
  std::vector<Route> routes = {
      {"/count",
       [](const httplib::Request& req, httplib::Response& res,
          const httplib::ContentReader& reader) {
         Body body = ReadBody(req, res, reader);
         ReplyText(res,
                   body.status.ok() ? std::to_string(body.data.size()) + " " +
                                          std::to_string(std::hash<std::string>{}(body.data))
                                    : "cut short",
                   body.status.ok() ? 200 : 400);
       }},
      {"POST", "/whole",
       [](const httplib::Request& req, httplib::Response& res) { ReplyText(res, req.body); }},
  };
  ServerLimits limits;
  limits.ioTimeout = std::chrono::milliseconds(300);
  limits.bodyBuffer = 16 << 10;
  Listener l("127.0.0.1", 0, true, routes, limits);
  ASSERT_TRUE(l.Bind().ok());
  l.Start();
  const int port = l.port();

  std::string big(8 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  const std::string want =
      std::to_string(big.size()) + " " + std::to_string(std::hash<std::string>{}(big));
  auto c = Client("127.0.0.1", port);
  auto r = c->Post("/count", big, "text/plain");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->body, want);
  // Chunked, in pieces of 100,000 bytes.
  r = c->Post(
      "/count",
      [&](size_t offset, httplib::DataSink& sink) {
        if (offset < big.size()) {
          sink.write(big.data() + offset, std::min<size_t>(100000, big.size() - offset));
        } else {
          sink.done();
        }
        return true;
      },
      "text/plain");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->body, want);

  const std::string partial = "Content-Length: 1000\r\n\r\n0123456789";
  const std::string cut = "POST /count HTTP/1.1\r\nHost: x\r\n" + partial;
  int fd = Dial("127.0.0.1", port);
  ASSERT_TRUE(SendAll(fd, cut));
  std::string answer = ReadToClose(fd);
  ::close(fd);
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 400 Bad Request");
  EXPECT_NE(answer.find("cut short"), std::string::npos) << answer;
  fd = Dial("127.0.0.1", port);
  ASSERT_TRUE(SendAll(fd, "POST /whole HTTP/1.1\r\nHost: x\r\n" + partial));
  answer = ReadToClose(fd);
  ::close(fd);
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 400 Bad Request");
  l.Stop();
}

// Stop ends a handler's wait for body data that is not coming, and returns.
TEST(EventServer, StopCutsShortABodyAHandlerWaitsFor) {
  std::promise<void> started;
  std::promise<bool> read;
  std::vector<Route> routes = {
      {"/wait",
       [&](const httplib::Request& req, httplib::Response& res,
           const httplib::ContentReader& reader) {
         started.set_value();
         read.set_value(ReadBody(req, res, reader).status.ok());
         ReplyText(res, "done");
       }},
  };
  Listener l("127.0.0.1", 0, true, routes);
  ASSERT_TRUE(l.Bind().ok());
  l.Start();
  int fd = Dial("127.0.0.1", l.port());
  ASSERT_TRUE(SendAll(fd, "POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234"));
  started.get_future().wait();
  l.Stop();
  auto got = read.get_future();
  EXPECT_FALSE(got.get());
  EXPECT_TRUE(ClosedByServer(fd));
  ::close(fd);
}

}  // namespace
}  // namespace agent::http
