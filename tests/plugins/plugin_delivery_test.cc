// Plugin values through an outage of the transfer service: real plugin runs (child processes)
// hand their values to the batch sender, whose sends the in-process back end on loopback refuses;
// the values wait in the spill files (numeric ones and their gray copy, text ones in their own
// directory) and reach the back end by the refill once it accepts again. Nothing is lost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "src/buffer/delivery_notes.h"
#include "src/buffer/receive_data.h"
#include "src/buffer/spill.h"
#include "src/plugins/download.h"
#include "src/plugins/plugin_run.h"
#include "src/plugins/plugin_stats.h"
#include "tests/buffer/buffer_fixture.h"

namespace agent::plugins {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace buffer::testing;

constexpr int64_t kQueueLen = 1000;
constexpr char kNumericScript[] = R"(#!/bin/sh
echo '[{"Tags": "k=a", "Value": 1.5}, {"Tags": "k=b", "Value": 2}]'
)";
constexpr char kStringScript[] = R"(#!/bin/sh
echo '[{"Tags": "k=s", "Value": "up <ok> & \u00e9"}, {"Value": "second"}]'
)";

class PluginDeliveryTest : public BufferTest {
 protected:
  void SetUp() override {
    BufferTest::SetUp();
    buffer::ResetDeliveryNotesForTest();
    ResetPluginStatsForTest();
    // The back end is the gray service too: every numeric value arrives twice.
    enableGray();
    configure([](core::GlobalConfig&) {});
    rd_ = &buffer::MakeReceiveDataCache(kQueueLen);
  }

  // The buffer tests' configuration with the gray service, the plugin directory and a batch sender
  // that sends only when flushed; then `edit`.
  void configure(const std::function<void(core::GlobalConfig&)>& edit) {
    setConfig([&](core::GlobalConfig& c) {
      c.transfer.gray = "/orbis3/transfergray";
      c.Plugin.dir = (root_ / "plugins").string() + "/";
      c.package.size = kQueueLen;
      c.package.queuelen = kQueueLen;
      edit(c);
    });
  }

  orbis3::MonitorItem install(const std::string& name, const std::string& body, int64_t type) {
    const fs::path path = root_ / "plugins" / name;
    fs::create_directories(path.parent_path());
    WriteFile(path, body);
    ::chmod(path.c_str(), 0755);
    orbis3::MonitorItem it;
    it.set_scriptname(name);
    it.set_scriptmd5(Md5Hex(body));
    it.set_reporttype(type);
    it.set_metricname("m." + name);
    it.set_frequency(60);
    it.set_scripttimeout(10);
    return it;
  }

  // The batch sender's next send: everything queued, then the batch timer's tick.
  void flush() {
    while (rd_->receiveQueue().size() > 0) rd_->consumeOnce(kQueueLen);
    rd_->timerTick();
  }

  // "metric tags value" of every numeric value the back end took, in arrival order.
  std::vector<std::string> numeric() const {
    std::vector<std::string> out;
    for (const auto& r : backend_->Updates()) {
      for (const auto& v : r.metricvalues()) {
        EXPECT_EQ(v.endpoint(), "10.0.0.5");
        EXPECT_EQ(v.timestamp(), kT0);
        out.push_back(v.metric() + " " + v.tags() + " " + std::to_string(v.value()));
      }
    }
    return out;
  }
  // "metric tags value" of every text value the back end took.
  std::vector<std::string> strings() const {
    std::vector<std::string> out;
    for (const auto& r : backend_->StringUpdates()) {
      for (const auto& v : r.metricvalues()) {
        EXPECT_EQ(v.endpoint(), "10.0.0.5");
        EXPECT_EQ(v.timestamp(), kT0);
        out.push_back(v.metric() + " " + v.tags() + " " + v.value());
      }
    }
    return out;
  }

  fs::path stringDir() const { return buffer::StringSpillDir(dataDir().string()); }

  buffer::ReceiveData* rd_ = nullptr;
};

TEST_F(PluginDeliveryTest, ValuesRefusedDuringAnOutageArriveByTheRefillAfterIt) {
  const auto num = install("num.sh", kNumericScript, 0);
  const auto str = install("str.sh", kStringScript, 1);
  const grpc::Status refused(grpc::StatusCode::UNAVAILABLE, "refused");
  backend_->FailWith(backend::Method::kUpdate, refused);
  backend_->FailWith(backend::Method::kStringUpdate, refused);

  PluginRun(num);
  PluginRun(str);
  flush();
  // Each kind of value was tried and refused, then spilled, the gray copy to its own directory.
  EXPECT_EQ(
      backend_->Calls(backend::Method::kStringUpdate) + backend_->Calls(backend::Method::kUpdate),
      6)
      << "three attempts of the numeric batch and three of its gray copy; the text values met a "
         "service that had just refused the batch";
  EXPECT_EQ(Files(dataDir()).size(), 1u);
  EXPECT_EQ(Files(grayDir()).size(), 1u);
  ASSERT_EQ(Files(stringDir()).size(), 1u);
  EXPECT_EQ(ReadAll(stringDir() / Files(stringDir())[0]),
            "{\"Metric\":\"m.str.sh\",\"Endpoint\":\"10.0.0.5\",\"Tags\":\"k=s\",\"Value\":\"up "
            "\\u003cok\\u003e \\u0026 \xC3\xA9\",\"Timestamp\":1700000000}\n"
            "{\"Metric\":\"m.str.sh\",\"Endpoint\":\"10.0.0.5\",\"Value\":\"second\","
            "\"Timestamp\":1700000000}\n");

  // The service accepts again; the spill files are replayed once no longer appended to.
  backend_->ClearAll();
  backend_->ClearRecords();
  now_ += 61;
  EXPECT_EQ(buffer::fillPass(dataDir().string(), ""), 1);
  EXPECT_EQ(buffer::fillPass(grayDir().string(), buffer::kGrayKind), 1);
  EXPECT_EQ(buffer::fillPass(stringDir().string(), buffer::kStringKind), 1);

  const std::vector<std::string> once = {"m.num.sh k=a 1.500000", "m.num.sh k=b 2.000000",
                                         "sys.host.plugin.timeout plugin=m.num.sh 1.000000"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(numeric(), twice) << "main service and gray copy";
  EXPECT_THAT(strings(), ElementsAre("m.str.sh k=s up <ok> & \xC3\xA9", "m.str.sh  second"));
  EXPECT_THAT(Files(dataDir()), IsEmpty());
  EXPECT_THAT(Files(grayDir()), IsEmpty());
  EXPECT_THAT(Files(stringDir()), IsEmpty());
  EXPECT_EQ(core::LostValuesNum.load(), 0);
}

// Text values go with the next send when the service answers; with resend off a refused send
// loses them, counted; at termination those still waiting are spilled.
TEST_F(PluginDeliveryTest, TextValuesAreSentWithTheNextBatchCountedWhenLostAndSpilledAtExit) {
  const auto str = install("str.sh", kStringScript, 1);
  PluginRun(str);
  EXPECT_EQ(rd_->pendingStrings(), 2u);
  EXPECT_THAT(strings(), IsEmpty()) << "not before the send";
  flush();
  EXPECT_THAT(strings(), ElementsAre("m.str.sh k=s up <ok> & \xC3\xA9", "m.str.sh  second"));
  EXPECT_EQ(rd_->pendingStrings(), 0u);

  configure([](core::GlobalConfig& c) { c.resend.enabled = false; });
  backend_->FailWith(backend::Method::kStringUpdate,
                     grpc::Status(grpc::StatusCode::UNAVAILABLE, "refused"));
  PluginRun(str);
  flush();
  EXPECT_EQ(backend_->Calls(backend::Method::kStringUpdate), 1 + 3);
  EXPECT_EQ(core::LostValuesNum.load(), 2);
  EXPECT_THAT(Files(stringDir()), IsEmpty());

  PluginRun(str);
  buffer::ExitSpill spill = rd_->SpillOnExit();
  EXPECT_EQ(spill.stored, 2u);
  EXPECT_EQ(spill.lost, 0u);
  ASSERT_EQ(Files(stringDir()).size(), 1u);
  EXPECT_THAT(ReadAll(stringDir() / Files(stringDir())[0]), ::testing::HasSubstr("second"));
}

// Text values that can be neither sent nor written are counted as lost and logged.
TEST_F(PluginDeliveryTest, TextValuesWhoseSpillFailsAreCountedAsLost) {
  FaultFs disk;
  disk.failOpenAppend = true;
  SetSpillFsForTest(&disk);
  backend_->FailWith(backend::Method::kStringUpdate,
                     grpc::Status(grpc::StatusCode::UNAVAILABLE, "refused"));
  PluginRun(install("str.sh", kStringScript, 1));
  flush();
  EXPECT_EQ(core::LostValuesNum.load(), 2);
  EXPECT_THAT(logText(), ::testing::HasSubstr("[cache][sendData] spill failed, 2 string values "
                                              "lost: "));
}

}  // namespace
}  // namespace agent::plugins
