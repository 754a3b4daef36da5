// The real agent fed inputs meant to exhaust its memory, one after another: a kernel.record of
// 1 GiB at start (sparse), an 8 MiB upload list of numbers to each upload route, 200 MiB of header
// lines, and a plugin script of 48 MiB from the local back end. After each the agent still runs
// and answers an ordinary GET /api/version. Its resident size after each input (VmRSS) and its
// peak since the last (VmHWM, reset through clear_refs) are printed; the one bound checked, 200 MiB
// above idle, is far above what the agent needs and far below what it took when it built a
// document per request or held a download whole. The figures against the tighter target are the
// memory benchmark's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/agent_run.h"
#include "tests/support/files.h"
#include "tests/support/ports.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::WaitFor;

constexpr off_t kRecordBytes = off_t{1} << 30;
constexpr off_t kScriptBytes = off_t{48} << 20;
constexpr size_t kBodyBytes = size_t{8} << 20;
constexpr size_t kHeaderBytes = size_t{200} << 20;
// A sanity bound on the peak above idle for each input (the figures against the real target are
// measured in bench/http). An AddressSanitizer build keeps freed memory in a quarantine of its own
// and maps shadow memory, so its resident size says nothing of the agent's: there the sizes are
// only printed.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kPeakBoundMiB = std::numeric_limits<double>::infinity();
#else
constexpr double kPeakBoundMiB = 200;
#endif

// A field of /proc/PID/status in MiB ("VmRSS", "VmHWM"); -1 when the process is gone.
double statusMiB(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024;
  }
  return -1;
}

// One exchange on a fresh connection to 127.0.0.1:`port`: sends `head`, then `bodyBytes` bytes
// made by `fill` in pieces (so the test holds no whole copy), and returns the answer's status line,
// or "" when none came (the agent may close the connection before all is sent).
std::string exchange(int port, const std::string& head, size_t bodyBytes,
                     const std::function<std::string(size_t offset)>& fill) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto sendAll = [fd](const std::string& s) {
    for (size_t off = 0; off < s.size();) {
      const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  };
  bool open = sendAll(head);
  for (size_t sent = 0; open && sent < bodyBytes;) {
    const std::string piece = fill(sent);
    open = sendAll(piece);
    sent += piece.size();
  }
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

// A POST of a JSON body of exactly `bytes`: `open` (and a space, if need be), then "0," repeated,
// then "0" and `close`.
std::string postNumbers(int port, const std::string& path, std::string open,
                        const std::string& close, size_t bytes) {
  if ((bytes - open.size() - 1 - close.size()) % 2 != 0) open += ' ';
  const std::string head = "POST " + path +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                           "Content-Type: application/json\r\nContent-Length: " +
                           std::to_string(bytes) + "\r\n\r\n";
  const size_t middle = bytes - open.size() - 1 - close.size();  // even: pairs of "0,"
  return exchange(port, head, bytes, [&](size_t offset) -> std::string {
    if (offset == 0) return open;
    const size_t done = offset - open.size();
    if (done < middle) {
      std::string piece;
      for (size_t i = 0; i < std::min<size_t>(middle - done, 64 << 10) / 2; ++i) piece += "0,";
      return piece;
    }
    return "0" + close;
  });
}

class HostileInputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::TestZkPort().empty()) GTEST_SKIP() << "AGENT_ZK_PORT is not set: no ZooKeeper";
    run_ = std::make_unique<testing::AgentRun>(agent::testing::AgentBinary(), testing::TestZkPort(),
                                               "hostile");
  }

  // The agent answers GET /api/version with 200.
  bool answersVersion() {
    return exchange(port_,
                    "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 0,
                    nullptr) == "HTTP/1.1 200 OK";
  }
  // Prints the resident sizes after `input` and resets the peak for the next one; the peak above
  // idle.
  double report(const std::string& input, const std::string& answer) {
    const pid_t pid = run_->agent().pid();
    const double rss = statusMiB(pid, "VmRSS");
    const double peak = statusMiB(pid, "VmHWM");
    std::printf("[ memory ] %-44s answer %-28s RSS %6.1f MiB, peak %6.1f MiB (idle %.1f)\n",
                input.c_str(), ("\"" + answer + "\"").c_str(), rss, peak, idle_);
    std::fflush(stdout);
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    return peak - idle_;
  }
  std::string log() const { return testing::ReadFilesIn((run_->root() / "log").string()); }

  std::unique_ptr<testing::AgentRun> run_;
  int port_ = 0;
  double idle_ = 0;
};

TEST_F(HostileInputsTest, AgentKeepsRunningAndAnsweringAfterEachInput) {
  const fs::path served = run_->root() / "served";
  const fs::path plugins = run_->root() / "plugins";
  fs::create_directories(served);
  fs::create_directories(plugins);
  fs::create_directories(run_->root() / "log");
  // Sparse files: a kernel.record of 1 GiB without a line end, and a script of 48 MiB that ends
  // its run after its first lines.
  {
    const int fd = ::open((run_->root() / "log" / "kernel.record").c_str(),
                          O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kRecordBytes), 0);
    ::close(fd);
  }
  {
    const std::string head = "#!/bin/sh\necho '[]'\nexit 0\n";
    const int fd = ::open((served / "big.sh").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::ftruncate(fd, kScriptBytes), 0);
    ::close(fd);
  }
  // The kernel log is watched once a rule exists; no plugins yet.
  const fs::path hbs = run_->root() / "hbs.json";
  auto writeHbs = [&](const nlohmann::json& items) {
    std::ofstream(run_->root() / "hbs.json.tmp") << nlohmann::json{
        {"KlogConfs", {{{"Id", 1}, {"Name", "never-logged"}, {"ShortName", "n"}}}},
        {"MonitorItems", items}}.dump();
    fs::rename(run_->root() / "hbs.json.tmp", hbs);
  };
  writeHbs(nlohmann::json::array());
  const fs::path urlFile = run_->root() / "plugins.url";
  ASSERT_TRUE(run_->StartBackend({"--hbs-file", hbs.string(), "--plugin-dir", served.string(),
                                  "--plugin-url-file", urlFile.string()}));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(urlFile) && fs::file_size(urlFile) > 0; }, 10s));
  std::string url = testing::ReadFile(urlFile.string());
  while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();

  port_ = testing::ClosedLoopbackPort();
  auto cfg = run_->BaseConfig(60);
  cfg["heartbeat"]["interval"] = 1;
  cfg["http"] = {{"enabled", true}, {"listen_port", port_}};
  cfg["plugin"] = {{"dir", plugins.string() + "/"}};
  run_->WriteConfig(cfg);
  ASSERT_TRUE(run_->StartAgent());
  ASSERT_TRUE(WaitFor([&] { return answersVersion(); }, 20s)) << log();

  // The record is read when the kernel log is first opened; a last line of 1 GiB is no position.
  EXPECT_TRUE(WaitFor(
      [&] { return log().find("kernel.record: last line longer than") != std::string::npos; }, 30s))
      << log();
  ASSERT_TRUE(answersVersion());
  idle_ = statusMiB(run_->agent().pid(), "VmRSS");
  report("start, kernel.record of 1 GiB (sparse)", "-");

  std::string answer =
      postNumbers(port_, "/api/upload", R"({"SessionId":"s","MetricValues":[)", "]}", kBodyBytes);
  EXPECT_EQ(answer, "HTTP/1.1 400 Bad Request");
  EXPECT_LT(report("POST /api/upload, 8 MiB [0,0,...]", answer), kPeakBoundMiB);
  ASSERT_TRUE(answersVersion());

  answer = postNumbers(port_, "/api/update", "[", "]", kBodyBytes);
  EXPECT_EQ(answer, "HTTP/1.1 400 Bad Request");
  EXPECT_LT(report("POST /api/update, 8 MiB [0,0,...]", answer), kPeakBoundMiB);
  ASSERT_TRUE(answersVersion());

  const std::string line = "X-Flood: " + std::string(8000 - 11, 'a') + "\r\n";
  answer = exchange(port_, "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n", kHeaderBytes,
                    [&](size_t) { return line; });
  EXPECT_LT(report("GET with 200 MiB of header lines", answer), kPeakBoundMiB);
  ASSERT_TRUE(answersVersion());

  FILE* md5 = ::popen(("md5sum '" + (served / "big.sh").string() + "'").c_str(), "r");
  ASSERT_NE(md5, nullptr);
  char sum[33] = {};
  ASSERT_EQ(std::fread(sum, 1, 32, md5), 32u);
  ::pclose(md5);
  // A short period: the first run comes within a period or two, and a download cut off by its
  // time limit on a loaded machine is tried again at the next.
  writeHbs(nlohmann::json::array({{{"Id", 1},
                                   {"Frequency", 5},
                                   {"ScriptName", "big.sh"},
                                   {"ScriptMD5", sum},
                                   {"MetricName", "test.big"},
                                   {"ReportType", 0},
                                   {"ScriptTimeout", 5},
                                   {"DownloadDomainName", url}}}));
  ASSERT_TRUE(WaitFor(
      [&] { return log().find("big.sh not exists,download it success") != std::string::npos; },
      120s))
      << log();
  EXPECT_EQ(fs::file_size(plugins / "big.sh"), static_cast<uintmax_t>(kScriptBytes));
  EXPECT_LT(report("plugin download of 48 MiB", "-"), kPeakBoundMiB);
  ASSERT_TRUE(answersVersion());

  ASSERT_TRUE(run_->StopAgent());
}

}  // namespace
}  // namespace agent
