// The agent binary's upload command (-u -d) as a real process, posting to a loopback server that
// serves the update route and forwards to the in-process back end.
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/http/server_util.h"
#include "tests/support/files.h"
#include "tests/support/ports.h"
#include "tests/support/subprocess.h"

#include "src/core/config.h"
#include "src/http/upload.h"
#include "src/transport/grpc_pool.h"
#include "tools/backend/backend.h"

namespace agent::http {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Each test starts a back end and a loopback server in its own process, then runs the agent binary
// as a child whose config file names the port to post to. HandleUpdate answers inside the test
// process, so the address and token it forwards under come from the configuration that SetUp
// installs, not from the file the child reads. The tests then compare the child's exit status and
// output with the calls the back end recorded. SetUp's order matters: the back end's address goes
// into the configuration, which must stand before the server takes a request.
class UploadCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = backend::Backend::Start();
    ASSERT_TRUE(b.ok()) << b.status();
    backend_ = std::move(*b);
    core::GlobalConfig cfg;
    cfg.ip = "127.0.0.9";
    cfg.transfer.addr = backend_->addr();
    cfg.transfer.timeout = 5;
    core::SetConfig(cfg);
    transport::ResetGrpcCacheForTest(transport::GGrpcCache());
    server_ = std::make_unique<LoopbackServer>(
        [](httplib::Server& s) { s.Post("/api/update", HandleUpdate); });
  }
  void TearDown() override {
    server_.reset();
    transport::ResetGrpcCacheForTest(transport::GGrpcCache());
  }

  // Runs `agent -c <cfg> -u -d <data>` against `port`.
  agent::testing::RunResult run(const std::string& data, int port) {
    std::string cfg = (std::filesystem::path(tmp_.dir()) / "cfg.json").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child opens it.
    std::ofstream(cfg) << R"({"ip":"127.0.0.2","zk":"127.0.0.1:1","http":{"enabled":true,)"
                       << R"("listen_port":)" << port << "}}";
    return agent::testing::Run({agent::testing::AgentBinary(), "-c", cfg, "-u", "-d", data}, 30s);
  }

  agent::testing::TempDir tmp_{"upload-cmd"};
  std::unique_ptr<backend::Backend> backend_;
  std::unique_ptr<LoopbackServer> server_;
};

TEST_F(UploadCommandTest, OutcomesAndExitStatus) {
  const std::string good =
      R"([{"Metric":"app.jobs.done","Endpoint":"h1","Value":3,"Timestamp":1700000000}])";
  const std::string noEndpoint =
      R"([{"Metric":"app.jobs.done","Endpoint":"","Value":3,"Timestamp":1700000000}])";
  const std::string short31(31, 'x');
  struct Case {
    const char* name;
    std::string data;
    bool listening;
    int status;
    std::string out;  // the whole standard output, or a part of it
    int64_t sent;     // Update calls the back end received
  };
  std::vector<Case> cases = {
      {"31 bytes", short31, true, 1, "invalid input " + short31 + "\n", 0},
      {"success", good, true, 0, "success\n", 1},
      {"refused by the agent", noEndpoint, true, 1, "error: metric and endpoint is null\n", 0},
      {"agent not listening", good, false, 1, "error: Post \"http://127.0.0.1:", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts are per case: without this, the one call of the success case would still show in
    // the cases after it that expect 0.
    backend_->ClearRecords();
    int port = c.listening ? server_->port() : agent::testing::ClosedLoopbackPort();
    auto r = run(c.data, port);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // A part is enough because the last case's message goes on with a port number that is not
    // fixed.
    EXPECT_THAT(r.out, HasSubstr(c.out));
    EXPECT_EQ(backend_->Calls(backend::Method::kUpdate), c.sent);
  }
}

TEST_F(UploadCommandTest, SamplesArriveUnderTheAgentsIdentity) {
  const std::string data =
      R"([{"Metric":"app.jobs.done","Endpoint":"h1","Tags":"q=1","Value":3,"Timestamp":17}])";
  auto r = run(data, server_->port());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto got = backend_->Updates();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ip(), "127.0.0.9");
  // SetUp leaves the transfer token unset, so the default one is expected here.
  EXPECT_EQ(got[0].token(), core::kDefaultTransferToken);
  ASSERT_EQ(got[0].metricvalues_size(), 1);
  EXPECT_EQ(got[0].metricvalues(0).tags(), "q=1");
  EXPECT_EQ(got[0].metricvalues(0).value(), 3);
}

}  // namespace
}  // namespace agent::http
