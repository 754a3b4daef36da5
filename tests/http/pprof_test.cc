// The profiling pages on the loopback listener.
#include <cstdint>
#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "src/http/server.h"

namespace agent::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A function whose address the symbol page must resolve.
__attribute__((noinline)) int PprofTestMarkerFunction(int x) { return x * 3 + 1; }

// Runs the real route table on one listener, with a fresh listener and client for each test.
class PprofTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 asks the system for a free port, so l_.port() is usable once Bind has succeeded.
    ASSERT_TRUE(l_.Bind().ok());
    l_.Start();
    cli_ = std::make_unique<httplib::Client>("127.0.0.1", l_.port());
    // The CPU profile is answered after its sampling time, so this timeout has to stay well above
    // the seconds requested.
    cli_->set_read_timeout(30, 0);
  }
  void TearDown() override { l_.Stop(); }

  // Uses EXPECT because ASSERT needs a void function. A transport error is recorded and gives "",
  // so the caller's checks go on with an empty page.
  std::string Get(const std::string& path) {
    auto r = cli_->Get(path);
    EXPECT_TRUE(r) << path;
    if (!r) return "";
    EXPECT_EQ(r->status, 200) << path;
    return r->body;
  }

  // The true marks the loopback listener; on the agent's own address these pages answer 403.
  Listener l_{"127.0.0.1", 0, true, router()};
  std::unique_ptr<httplib::Client> cli_;
};

TEST_F(PprofTest, TextPages) {
  std::string index = Get("/debug/pprof/");
  for (const char* kind : {"profile", "heap", "threads", "cmdline", "symbol", "block", "mutex"}) {
    EXPECT_THAT(index, HasSubstr(std::string("href=\"") + kind + "\"")) << kind;
  }
  EXPECT_EQ(Get("/debug/pprof"), index);

  EXPECT_THAT(Get("/debug/pprof/heap"), HasSubstr("<malloc"));

  // Every thread of this process, the listener's request threads among them, with its state and
  // CPU times.
  std::string threads = Get("/debug/pprof/threads");
  EXPECT_THAT(threads, StartsWith("threads: "));
  EXPECT_THAT(threads, HasSubstr("user_s"));
  EXPECT_THAT(threads, testing::ContainsRegex(R"([0-9]+ +agent-http +[RSD] +[0-9]+\.[0-9][0-9] )"));
  // Parsing starts after the prefix and stops at the first character that is not a digit.
  int listed = std::stoi(threads.substr(std::strlen("threads: ")));
  EXPECT_GE(listed, 3);

  std::string cmd = Get("/debug/pprof/cmdline");
  // This is the test binary's name, also expected in the CPU profile's memory map, so renaming the
  // binary means changing both checks.
  EXPECT_THAT(cmd, HasSubstr("http_pprof_test"));

  // Kinds without data still answer 200, which Get checks, with a text saying so. The index links
  // block and mutex all the same.
  for (const char* kind : {"block", "mutex", "trace", "threadcreate", "allocs"}) {
    EXPECT_THAT(Get(std::string("/debug/pprof/") + kind), StartsWith("Not available")) << kind;
  }
}

TEST_F(PprofTest, SymbolResolvesAddressesByGetAndPost) {
  EXPECT_EQ(Get("/debug/pprof/symbol"), "num_symbols: 1\n");
  char addr[32];
  std::snprintf(
      addr, sizeof addr, "%#llx",
      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&PprofTestMarkerFunction)));
  // Addresses are joined with "+", so this asks for two. The answer repeats each resolved address
  // before its name.
  auto post = cli_->Post("/debug/pprof/symbol", std::string(addr) + "+0x1", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_THAT(post->body, HasSubstr(std::string(addr) + " "));
  EXPECT_THAT(post->body, HasSubstr("PprofTestMarkerFunction"));
  EXPECT_THAT(Get(std::string("/debug/pprof/symbol?") + addr),
              HasSubstr("PprofTestMarkerFunction"));
}

TEST_F(PprofTest, CpuProfileIsTheProfilersBinaryFormat) {
  // Calls the client directly because the Content-Type header is needed, which Get drops.
  auto r = cli_->Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");
  // The legacy CPU profile header: words 0, 3 (header size), 0 (version), sampling period, 0.
  ASSERT_GE(r->body.size(), 5 * sizeof(uintptr_t));
  uintptr_t words[5];
  // Copied out because the body is a character buffer with no promised alignment for words.
  std::memcpy(words, r->body.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_GT(words[3], 0u);
  // The file ends with the process's memory map, which the reader needs to symbolise.
  EXPECT_THAT(r->body, HasSubstr("http_pprof_test"));
}

}  // namespace
}  // namespace agent::http
