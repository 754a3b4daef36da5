// Resident memory of the agent under inputs meant to exhaust it. For each input the HTTP server
// (the agent's loopback listener with its routing table and two request threads) runs afresh in a
// child process; the parent resets the child's peak resident size (/proc/PID/clear_refs) once it
// is idle, sends the input, reads the answer, then reads the child's peak and current resident
// size (VmHWM, VmRSS) and checks that an ordinary GET /api/version is still answered. The last
// cases read a sparse kernel.record of 1 GiB at start-up, and download a plugin script of 48 MiB
// (one, and four at once) from a loopback server in another process, each in a child of its own.
// Usage: memory_bench [MiB of header lines, default 200]
//
// `memory_bench connections` measures the server under held connections instead: the agent's two
// listeners (own address 127.0.0.2, loopback 127.0.0.1) in a child, 2,000 idle connections on the
// own address and 300 on loopback, 8 uploads held by a route that never answers (a stand-in for a
// stalled back end); then the latency of GET /api/metrics and /api/version on both addresses and
// the growth of the child's resident size. Then the server's wake-ups and CPU over 10 s after one
// scrape on a connection that the scraper keeps open.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "src/collect/kernel_log.h"
#include "src/common/memory_return.h"
#include "src/core/config.h"
#include "src/core/log.h"
#include "src/http/server.h"
#include "src/http/upload.h"
#include "src/plugins/download.h"

namespace {

// A field of /proc/PID/status in MiB ("VmRSS", "VmHWM").
double statusMiB(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024;
  }
  return -1;
}

// Sets the peak resident size of `pid` back to its current one.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

std::string tempDir() {
  std::string dir =
      std::filesystem::temp_directory_path() / ("memory-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

[[noreturn]] void serve(int portFd, const std::string& dir) {
  agent::common::MapLargeBlocksApart();  // as the agent's start does
  (void)agent::core::TryInitLogger(dir, "agent", ".log", 100, "error");
  agent::core::GlobalConfig cfg;
  cfg.ip = "127.0.0.1";
  agent::core::SetConfig(cfg);
  agent::http::Listener l("127.0.0.1", 0, true, agent::http::router());
  if (!l.Bind().ok()) std::_Exit(1);
  int port = l.port();
  if (write(portFd, &port, sizeof port) != sizeof port) std::_Exit(1);
  (void)l.Serve();
  std::_Exit(0);
}

constexpr size_t kBody = 8 << 20;

// An upload request whose list repeats `element` to `bytes`.
std::string uploadBody(const std::string& element, size_t bytes) {
  std::string s = R"({"SessionId":"bench","MetricValues":[)";
  s.reserve(bytes + element.size() + 4);
  while (s.size() + element.size() + 2 < bytes) s += element + ",";
  return s + element + "]}";
}

// Sends a GET whose head holds `mib` MiB of header lines of 8,000 bytes, until the server stops
// reading; returns the status line of the answer (empty when none came).
std::string headerFlood(int port, size_t mib) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "";
  auto sendAll = [fd](const std::string& s) {
    for (size_t off = 0; off < s.size();) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  };
  const std::string line = "X-Flood: " + std::string(8000 - 11, 'a') + "\r\n";
  bool open = sendAll("GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n");
  for (size_t sent = 0; open && sent < (mib << 20); sent += line.size()) open = sendAll(line);
  if (open) sendAll("\r\n");
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

// Reads a sparse kernel.record of 1 GiB (its last line a position) as the watcher does at start,
// in a child process; prints the child's resident sizes.
void recordCase(const std::string& dir) {
  const std::string path = dir + "/kernel.record";
  const std::string last = "\nkmsg seq=7 boot=B";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::pwrite(fd, last.data(), last.size(), (off_t{1} << 30) - last.size()) < 0) {
    std::printf("| kernel.record of 1 GiB | cannot be written | | | |\n");
    return;
  }
  ::close(fd);
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_t child = fork();
  if (child == 0) {
    const pid_t self = getpid();
    const double before = statusMiB(self, "VmRSS");
    resetPeak(self);
    const auto t0 = std::chrono::steady_clock::now();
    auto got = agent::collect::readOrWriteData("", 0, path);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const double out[] = {before, statusMiB(self, "VmHWM"), ms,
                          got.ok() && *got == "kmsg seq=7 boot=B" ? 1.0 : 0.0};
    (void)!write(fds[1], out, sizeof out);
    std::_Exit(0);
  }
  double r[4] = {0, 0, 0, 0};
  (void)!read(fds[0], r, sizeof r);
  waitpid(child, nullptr, 0);
  std::printf(
      "| kernel.record of 1 GiB (sparse), read at start | %s, %.1f ms | %.1f | %.1f | +%.1f | |\n",
      r[3] == 1.0 ? "position read" : "position NOT read", r[2], r[0], r[1], r[1] - r[0]);
  std::remove(path.c_str());
}

// Serves the file at `path` as GET /<any name> on a loopback port, from a child process that reads
// it in pieces; returns the child's process id and sets `port`.
pid_t startFileServer(const std::string& path, int* port) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const off_t size = ::lseek(fd, 0, SEEK_END);
    httplib::Server server;
    server.Get(R"(/.+)", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(static_cast<size_t>(size), "application/octet-stream",
                               [fd](size_t offset, size_t length, httplib::DataSink& sink) {
                                 char buf[65536];
                                 const ssize_t n = ::pread(fd, buf, std::min(length, sizeof buf),
                                                           static_cast<off_t>(offset));
                                 return n > 0 && sink.write(buf, static_cast<size_t>(n));
                               });
    });
    int p = server.bind_to_any_port("127.0.0.1");
    if (write(fds[1], &p, sizeof p) != sizeof p) std::_Exit(1);
    server.listen_after_bind();
    std::_Exit(0);
  }
  if (read(fds[0], port, sizeof *port) != sizeof *port) return -1;
  ::close(fds[0]);
  ::close(fds[1]);
  return child;
}

// Downloads a sparse script of 48 MiB `parallel` times at once, each into a folder of its own, as
// the plugin runs do, in a child process; prints the child's resident sizes.
void downloadCase(const std::string& dir, int parallel) {
  constexpr off_t kScript = off_t{48} << 20;
  const std::string served = dir + "/served.sh";
  int fd = ::open(served.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (fd < 0 || ::pwrite(fd, "#!/bin/sh\n", 10, 0) != 10 || ::ftruncate(fd, kScript) != 0) {
    std::printf("| plugin download of 48 MiB | cannot be written | | | |\n");
    return;
  }
  ::close(fd);
  auto sum = agent::plugins::FileMd5Hex(served);
  int port = 0;
  const pid_t server = startFileServer(served, &port);
  if (!sum.ok() || server < 0) return;
  const std::string domain = "http://127.0.0.1:" + std::to_string(port) + "/";
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_t child = fork();
  if (child == 0) {
    agent::common::MapLargeBlocksApart();
    (void)agent::core::TryInitLogger(dir, "download", ".log", 100, "error");
    agent::plugins::SetDownloadLimitsForTest({std::chrono::minutes(5), size_t{64} << 20});
    const pid_t self = getpid();
    const double before = statusMiB(self, "VmRSS");
    resetPeak(self);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> runs;
    std::atomic<int> stored{0};
    for (int i = 0; i < parallel; ++i) {
      runs.emplace_back([&, i] {
        const std::string to = dir + "/plugins-" + std::to_string(i) + "/";
        std::filesystem::create_directories(to);
        if (agent::plugins::downloadScript(domain, to, "big.sh", *sum).ok()) ++stored;
      });
    }
    for (auto& t : runs) t.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double out[] = {before, statusMiB(self, "VmHWM"), statusMiB(self, "VmRSS"), s,
                          static_cast<double>(stored.load())};
    (void)!write(fds[1], out, sizeof out);
    std::_Exit(0);
  }
  double r[5] = {0, 0, 0, 0, 0};
  (void)!read(fds[0], r, sizeof r);
  waitpid(child, nullptr, 0);
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  std::printf(
      "| plugin download of 48 MiB, %d at once | %d of %d stored (%.2f s) | %.1f | %.1f | +%.1f "
      "| %.1f | |\n",
      parallel, static_cast<int>(r[4]), parallel, r[3], r[0], r[1], r[1] - r[0], r[2]);
  std::fflush(stdout);
  for (int i = 0; i < parallel; ++i) {
    std::filesystem::remove_all(dir + "/plugins-" + std::to_string(i));
  }
  std::remove(served.c_str());
}

// A fresh server in a child process; returns its process id and sets `port`.
pid_t startServer(const std::string& dir, int* port) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t child = fork();
  if (child == 0) serve(fds[1], dir);
  if (read(fds[0], port, sizeof *port) != sizeof *port) return -1;
  ::close(fds[0]);
  ::close(fds[1]);
  return child;
}

// ---- Held connections ----

// The agent's listeners with one more route, /bench/stalled, whose handler reads its body and then
// waits for good, as an upload does on a back end that never answers.
[[noreturn]] void serveAgent(int portFd, const std::string& dir) {
  (void)agent::core::TryInitLogger(dir, "agent", ".log", 100, "error");
  agent::core::GlobalConfig cfg;
  cfg.ip = "127.0.0.2";
  agent::core::SetConfig(cfg);
  auto routes = [] {
    std::vector<agent::http::Route> r = agent::http::router();
    r.emplace_back("/bench/stalled", [](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) {
      (void)agent::http::ReadBody(req, res, reader);
      for (;;) ::pause();
    });
    return r;
  };
  agent::http::Listener own("127.0.0.2", 0, false, routes());
  if (!own.Bind().ok()) std::_Exit(1);
  agent::http::Listener lo("127.0.0.1", own.port(), true, routes());
  if (!lo.Bind().ok()) std::_Exit(1);
  int port = own.port();
  if (write(portFd, &port, sizeof port) != sizeof port) std::_Exit(1);
  own.Start();
  (void)lo.Serve();
  std::_Exit(0);
}

pid_t startAgent(const std::string& dir, int* port) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t child = fork();
  if (child == 0) serveAgent(fds[1], dir);
  if (read(fds[0], port, sizeof *port) != sizeof *port) return -1;
  ::close(fds[0]);
  ::close(fds[1]);
  return child;
}

// Opens a connection without waiting for it to be accepted; -1 when no socket could be had.
int dialNoWait(const char* host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host, &a.sin_addr);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// Milliseconds for one GET of `path` on a new connection; -1 when no answer came within 10 s.
double getMs(const char* host, int port, const char* path) {
  httplib::Client c(host, port);
  c.set_connection_timeout(10, 0);
  c.set_read_timeout(10, 0);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = c.Get(path);
  if (!r || r->status != 200) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Context switches of every thread of `pid` and its CPU time in clock ticks.
std::pair<long, long> wakeupsAndTicks(pid_t pid) {
  long switches = 0;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(base)) {
    std::ifstream f(t.path() / "status");
    for (std::string line; std::getline(f, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        switches += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);  // utime, stime
  }
  return {switches, ticks};
}

int connectionsCase(const std::string& dir) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 16384);
  ::setrlimit(RLIMIT_NOFILE, &rl);
  std::printf("descriptor limit %llu\n\n", static_cast<unsigned long long>(rl.rlim_cur));

  int port = 0;
  pid_t child = startAgent(dir, &port);
  if (child < 0) return 1;
  for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
    getMs(host, port, "/api/metrics");  // warm up
  }
  const double idle = statusMiB(child, "VmRSS");
  std::vector<int> held;
  for (int i = 0; i < 2000; ++i) held.push_back(dialNoWait("127.0.0.2", port));
  for (int i = 0; i < 300; ++i) held.push_back(dialNoWait("127.0.0.1", port));
  std::vector<std::future<void>> uploads;
  for (int i = 0; i < 8; ++i) {
    uploads.push_back(std::async(std::launch::async, [port] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(60, 0);
      (void)c.Post("/bench/stalled", R"({"MetricValues":[]})", "application/json");
    }));
  }
  // The connections are made and the uploads held before the requests are timed.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("| GET | address | answers of 5 (ms) |\n|---|---|---|\n");
  for (const char* path : {"/api/metrics", "/api/version"}) {
    for (const char* host : {"127.0.0.2", "127.0.0.1"}) {
      std::string ms;
      for (int i = 0; i < 5; ++i) {
        const double t = getMs(host, port, path);
        ms += t < 0 ? std::string(" none in 10 s") : " " + std::to_string(t).substr(0, 5);
      }
      std::printf("| %s | %s |%s |\n", path, host, ms.c_str());
      std::fflush(stdout);
    }
  }
  const double after = statusMiB(child, "VmRSS");
  std::printf("\nresident: %.1f MiB idle, %.1f MiB with the held connections (+%.1f)\n", idle,
              after, after - idle);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  for (int fd : held) ::close(fd);
  for (auto& u : uploads) u.wait();

  // One scrape on a connection that stays open, then 10 s of the server's wake-ups and CPU.
  child = startAgent(dir, &port);
  if (child < 0) return 1;
  httplib::Client scraper("127.0.0.1", port);
  scraper.set_keep_alive(true);
  (void)scraper.Get("/api/metrics");
  const auto [w0, t0] = wakeupsAndTicks(child);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const auto [w1, t1] = wakeupsAndTicks(child);
  std::printf("after one kept-alive scrape, 10 s: %ld wake-ups, %.0f ms of CPU\n", w1 - w0,
              1000.0 * static_cast<double>(t1 - t0) / static_cast<double>(sysconf(_SC_CLK_TCK)));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "connections") {
    const std::string dir = tempDir();
    const int rc = connectionsCase(dir);
    std::filesystem::remove_all(dir);
    return rc;
  }
  const size_t floodMiB = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const std::string dir = tempDir();
  std::printf(
      "| Input | Answer | RSS idle (MiB) | Peak (MiB) | Peak - idle | RSS after | "
      "Next request |\n|---|---|---:|---:|---:|---:|---|\n");

  const std::string valid = R"({"Metric":"app.req.count","Endpoint":"web-1","Timestamp":1})";
  struct Case {
    std::string name;
    std::function<std::string(int port)> send;
  };
  // The body is made only when it is sent, so that the server, forked before, does not count it.
  auto upload = [](std::string element) {
    return [element = std::move(element)](int port) {
      const std::string body = uploadBody(element, kBody);
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(std::chrono::minutes(5));
      auto r = client.Post("/api/upload", body, "application/json");
      return r ? std::to_string(r->status) + " " + r->body.substr(0, 60) : std::string("none");
    };
  };
  auto update = [](std::string element) {
    return [element = std::move(element)](int port) {
      std::string body = "[";
      body.reserve(kBody + element.size() + 2);
      while (body.size() + element.size() + 2 < kBody) body += element + ",";
      body += element + "]";
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(std::chrono::minutes(5));
      auto r = client.Post("/api/update", body, "application/json");
      return r ? std::to_string(r->status) + " " + r->body.substr(0, 60) : std::string("none");
    };
  };
  const std::string validUpdate =
      R"({"Metric":"app.req.count","Endpoint":"web-1","Value":1,"Timestamp":1})";
  const Case cases[] = {
      {"POST /api/upload, 8 MiB `[0,0,...]`", upload("0")},
      {"POST /api/upload, 8 MiB `[null,null,...]`", upload("null")},
      {"POST /api/upload, 8 MiB `[{},{},...]`", upload("{}")},
      {"POST /api/upload, 8 MiB of valid samples (refused after decoding: no transfer service)",
       upload(valid)},
      {"POST /api/update, 8 MiB `[0,0,...]`", update("0")},
      {"POST /api/update, 8 MiB `[null,null,...]`", update("null")},
      {"POST /api/update, 8 MiB `[{},{},...]`", update("{}")},
      {"POST /api/update, 8 MiB of valid samples (refused after decoding: no transfer service)",
       update(validUpdate)},
      {"GET with " + std::to_string(floodMiB) + " MiB of header lines of 8,000 bytes",
       [floodMiB](int port) { return headerFlood(port, floodMiB); }},
  };
  for (const Case& c : cases) {
    // Each input meets a fresh server, so that no case inherits another's heap.
    int port = 0;
    const pid_t child = startServer(dir, &port);
    if (child < 0) return 1;
    httplib::Client client("127.0.0.1", port);
    auto version = [&] {
      auto r = client.Get("/api/version");
      return r && r->status == 200;
    };
    version();  // warm up: the threads and the routing table in place
    const double idle = statusMiB(child, "VmRSS");
    resetPeak(child);
    const auto t0 = std::chrono::steady_clock::now();
    std::string answer = c.send(port);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double peak = statusMiB(child, "VmHWM");
    const double after = statusMiB(child, "VmRSS");
    for (char& ch : answer) {
      if (ch == '|' || ch == '\n') ch = ' ';
    }
    std::printf("| %s | %s (%.2f s) | %.1f | %.1f | +%.1f | %.1f | %s |\n", c.name.c_str(),
                answer.c_str(), s, idle, peak, peak - idle, after,
                version() ? "answered" : "NOT answered");
    std::fflush(stdout);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // The next server is forked from this process: it must not inherit the pages of this body.
    ::malloc_trim(0);
  }
  recordCase(dir);
  downloadCase(dir, 1);
  downloadCase(dir, 4);
  std::filesystem::remove_all(dir);
  return 0;
}
