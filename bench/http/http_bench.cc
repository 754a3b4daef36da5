// GET /api/metrics with 500 gauge series from 1 and 8 concurrent keep-alive clients. The server
// (the agent's loopback listener with its routing table) runs in a child process, so that its CPU
// time is measured apart from the clients': requests per second and server CPU per request.
// Usage: http_bench [seconds per case, default 5]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "src/core/gauges.h"
#include "src/http/server.h"

namespace {

// utime + stime of process `pid` in seconds.
double processCpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold spaces or ")", so parsing resumes two
  // characters past the last ")". That is field 3, which is why the count starts at 3 and reaches
  // utime at 14 and stime at 15.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  // Both fields count clock ticks: at 100 ticks per second, 150 + 50 ticks give 2.0 s.
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Runs in the forked child. Port 0 leaves the choice to the kernel, so the number is known only
// after Bind and goes to the parent through the pipe. _Exit skips the exit handlers and stdio
// buffers copied from the parent.
[[noreturn]] void serve(int portFd) {
  auto* family = agent::core::GaugeFamily("bench_series", "benchmark series");
  for (int i = 0; i < 500; ++i) {
    family->Add({{"series", std::to_string(i)}}).Set(i * 1.25);
  }
  agent::http::Listener l("127.0.0.1", 0, true, agent::http::router());
  if (!l.Bind().ok()) std::_Exit(1);
  int port = l.port();
  if (write(portFd, &port, sizeof port) != sizeof port) std::_Exit(1);
  (void)l.Serve();
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int fds[2];
  if (pipe(fds) != 0) return 1;
  // Forking comes before the table is printed and before client threads start, so the child
  // inherits neither pending output nor a lock held by another thread.
  pid_t child = fork();
  if (child == 0) serve(fds[1]);
  int port = 0;
  if (read(fds[0], &port, sizeof port) != sizeof port) return 1;

  std::printf("| Clients | Requests/s | Server CPU per request (us) | Body bytes |\n");
  std::printf("|---|---|---|---|\n");
  for (int clients : {1, 8}) {
    std::atomic<bool> stop{false};
    std::atomic<long> done{0}, failed{0};
    std::atomic<size_t> bodyBytes{0};
    // One child serves both cases, so its CPU time is taken as a difference.
    const double cpu0 = processCpuSeconds(child);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        httplib::Client cli("127.0.0.1", port);
        cli.set_keep_alive(true);
        while (!stop) {
          auto r = cli.Get("/api/metrics");
          if (r && r->status == 200) {
            bodyBytes = r->body.size();
            ++done;
          } else {
            ++failed;
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    // Taken after the joins, so requests still in flight at the stop count in both the total and
    // the time.
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = processCpuSeconds(child) - cpu0;
    // For example, 20,000 requests in 5 s using 2 s of CPU print 4000 and 100.0.
    std::printf("| %d | %.0f | %.1f | %zu |%s\n", clients, done / wall, cpu * 1e6 / done,
                bodyBytes.load(), failed ? " (some requests failed)" : "");
  }
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return 0;
}
