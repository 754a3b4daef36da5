#include "src/core/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/ports.h"

namespace agent::core {
namespace {

using ::testing::HasSubstr;

struct DecodeCase {
  const char* name;
  const char* json;
  bool ok;
  std::function<void(const GlobalConfig&)> check;
};

TEST(DecodeConfigTest, MatchingAndTypeRules) {
  const DecodeCase cases[] = {
      {"keys ignore letter case", R"({"IP":"10.0.0.5","Transfer":{"INTERVAL":30}})", true,
       [](const GlobalConfig& c) {
         EXPECT_EQ(c.ip, "10.0.0.5");
         EXPECT_EQ(c.transfer.interval, 30);
       }},
      {"plugin section under any case", R"({"PLUGIN":{"Dir":"/p/"}})", true,
       [](const GlobalConfig& c) { EXPECT_EQ(c.Plugin.dir, "/p/"); }},
      {"exact match wins over a later case variant", R"({"ip":"a","IP":"b"})", true,
       [](const GlobalConfig& c) { EXPECT_EQ(c.ip, "a"); }},
      {"exact match wins over an earlier case variant", R"({"IP":"b","ip":"a"})", true,
       [](const GlobalConfig& c) { EXPECT_EQ(c.ip, "a"); }},
      {"last duplicate wins", R"({"zk":"one","zk":"two"})", true,
       [](const GlobalConfig& c) { EXPECT_EQ(c.zk, "two"); }},
      {"unknown keys ignored", R"({"nope":{"x":[1,2]},"http":{"listen_port":1988,"extra":true}})",
       true, [](const GlobalConfig& c) { EXPECT_EQ(c.http.listen_port, 1988); }},
      {"missing sections are all zero", R"({"ip":"10.1.1.1"})", true,
       [](const GlobalConfig& c) {
         EXPECT_EQ(c.package.queuelen, 0);
         EXPECT_FALSE(c.resend.enabled);
         EXPECT_TRUE(c.log.logdir.empty());
       }},
      {"null leaves zero", R"({"ip":null,"package":null,"transfer":{"interval":null}})", true,
       [](const GlobalConfig& c) {
         EXPECT_EQ(c.ip, "");
         EXPECT_EQ(c.transfer.interval, 0);
       }},
      {"float setting takes an integer and a fraction", R"({"limit":{"cpu":20,"memory":512}})",
       true,
       [](const GlobalConfig& c) {
         EXPECT_DOUBLE_EQ(c.limit.cpu, 20);
         EXPECT_EQ(c.limit.memory, 512);
       }},
      {"negative integers", R"({"transfer":{"timeout":-1}})", true,
       [](const GlobalConfig& c) { EXPECT_EQ(c.transfer.timeout, -1); }},
      {"widest int64", R"({"resend":{"splittime":9223372036854775807}})", true,
       [](const GlobalConfig& c) { EXPECT_EQ(c.resend.splittime, INT64_MAX); }},
      {"lists of patterns",
       R"({"collector":{"ifaceprefix":["eth","bond"],"filesys":{"mountPoint":{"blacklist":["^/proc"]}},
           "diskstats":{"deviceName":{"whitelist":["^sd"]}}}})",
       true,
       [](const GlobalConfig& c) {
         EXPECT_THAT(c.collector.ifaceprefix, ::testing::ElementsAre("eth", "bond"));
         EXPECT_THAT(c.collector.filesys.mountPoint.blacklist, ::testing::ElementsAre("^/proc"));
         EXPECT_THAT(c.collector.diskstats.deviceName.whitelist, ::testing::ElementsAre("^sd"));
       }},
      {"token absent means the default", R"({"transfer":{}})", true,
       [](const GlobalConfig& c) { EXPECT_EQ(c.TransferToken(), "7314062950"); }},
      {"token given", R"({"transfer":{"token":"abc"}})", true,
       [](const GlobalConfig& c) { EXPECT_EQ(c.TransferToken(), "abc"); }},
      {"fraction for an integer", R"({"transfer":{"interval":30.5}})", false, nullptr},
      {"fraction with zero part for an integer", R"({"transfer":{"interval":30.0}})", false,
       nullptr},
      {"text for a number", R"({"package":{"size":"100"}})", false, nullptr},
      {"number for a text", R"({"ip":5})", false, nullptr},
      {"number for a boolean", R"({"resend":{"enabled":1}})", false, nullptr},
      {"int32 setting out of range", R"({"limit":{"memory":2147483648}})", false, nullptr},
      {"int64 setting out of range", R"({"package":{"size":9223372036854775808}})", false, nullptr},
      {"huge number", R"({"package":{"size":1e30}})", false, nullptr},
      {"section that is not an object", R"({"log":"x"})", false, nullptr},
      {"list item that is not a text", R"({"collector":{"ifaceprefix":["eth",1]}})", false,
       nullptr},
      {"top level not an object", R"([1,2])", false, nullptr},
      {"broken JSON", R"({"ip":)", false, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cfg = DecodeConfig(tc.json);
    ASSERT_EQ(cfg.ok(), tc.ok) << cfg.status();
    if (tc.ok && tc.check) tc.check(*cfg);
  }
}

TEST(DecodeConfigTest, ExampleConfigurationLoads) {
  std::string text = agent::testing::ReadFile(std::string(AGENT_FIXTURES) + "/../../etc/cfg.json");
  auto cfg = DecodeConfig(text);
  ASSERT_TRUE(cfg.ok()) << cfg.status();
  EXPECT_EQ(cfg->log.logprefix, "agent");
  // The JSON form writes the plugin section as "Plugin" and decodes back to the same record.
  std::string encoded = EncodeConfig(*cfg);
  EXPECT_THAT(encoded, HasSubstr("\"Plugin\":{"));
  auto again = DecodeConfig(encoded);
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ(EncodeConfig(*again), encoded);
}

class LoadConfigTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    return tmp_.Write(name, text);
  }
  agent::testing::TempDir tmp_{"cfgtest"};
  const std::filesystem::path dir_{tmp_.dir()};
};

TEST_F(LoadConfigTest, FailuresCarryTheOperatorMessages) {
  EXPECT_EQ(TryLoadConfig("", true).message(),
            "[ERROR][config][LoadConfig] use -c to specify configuration file");
  std::string missing = (dir_ / "none.json").string();
  EXPECT_EQ(TryLoadConfig(missing, true).message(),
            "[ERROR][config][LoadConfig] config file: " + missing +
                " is not existent. maybe you need `mv cfg.example.json cfg.json`");
  std::string bad = write("bad.json", R"({"transfer":{"interval":30.5}})");
  absl::Status s = TryLoadConfig(bad, true);
  EXPECT_THAT(std::string(s.message()),
              HasSubstr("[ERROR][config][LoadConfig] parse config file: " + bad + " fail: "));
  // The path is recorded before reading, so a failed load still names it.
  EXPECT_EQ(ConfigFile(), bad);
  std::string dirAsFile = dir_.string();
  EXPECT_THAT(std::string(TryLoadConfig(dirAsFile, true).message()),
              HasSubstr("[ERROR][config][LoadConfig] read config file: " + dirAsFile + " fail: "));
}

TEST_F(LoadConfigTest, SuccessPublishesAWholeNewRecord) {
  UpdateConfig([](GlobalConfig& c) { c.ip = "10.9.9.9"; });
  std::string good = write("good.json", R"({"zk":"127.0.0.1:2181","log":{"logprefix":"agent"}})");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(TryLoadConfig(good, true).ok());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[INFO][config][LoadConfig] read config file: " + good + " success"));
  // A value discovered at run time is replaced by the file's (empty) value.
  EXPECT_EQ(Config()->ip, "");
  EXPECT_EQ(Config()->zk, "127.0.0.1:2181");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(TryLoadConfig(good, false).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ConfigPublicationTest, ConcurrentFieldUpdatesAreNotLost) {
  SetConfig(GlobalConfig{});
  std::thread a([] {
    for (int i = 0; i < 2000; ++i) UpdateConfig([](GlobalConfig& c) { c.transfer.interval++; });
  });
  std::thread b([] {
    for (int i = 0; i < 2000; ++i) UpdateConfig([](GlobalConfig& c) { c.interval.net++; });
  });
  a.join();
  b.join();
  EXPECT_EQ(Config()->transfer.interval, 2000);
  EXPECT_EQ(Config()->interval.net, 2000);
}

std::string v4(const char* text) {
  unsigned char b[4];
  EXPECT_EQ(inet_pton(AF_INET, text, b), 1);
  return std::string(reinterpret_cast<char*>(b), 4);
}
std::string v6(const char* text) {
  unsigned char b[16];
  EXPECT_EQ(inet_pton(AF_INET6, text, b), 1);
  return std::string(reinterpret_cast<char*>(b), 16);
}

TEST(AddressTest, PrivateAddressRules) {
  struct {
    const char* text;
    bool want;
  } cases[] = {
      {"10.1.2.3", true},         {"172.16.0.1", true},       {"172.31.255.255", true},
      {"172.15.0.1", false},      {"172.32.0.1", false},      {"192.168.1.9", true},
      {"192.169.1.9", false},     {"8.8.8.8", false},         {"127.0.0.1", false},
      {"169.254.1.1", false},     {"224.0.0.5", false},       {"0.0.0.0", false},
      {"::ffff:192.168.1.9", true}, {"::ffff:8.8.8.8", false}, {"::1", false},
      {"fe80::1", false},         {"ff02::1", false},         {"fd00::1", false},
      {"", false},                {"::", false},              {"10.0.0", false},
      {"not-an-address", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(checkAddr(c.text), c.want);
  }
  EXPECT_TRUE(isPriviteIP(v4("10.0.0.1")));
  EXPECT_TRUE(isPriviteIP(v6("::ffff:10.0.0.1")));
  EXPECT_FALSE(isPriviteIP(v6("::ffff:127.0.0.1")));
  EXPECT_FALSE(isPriviteIP(""));
  EXPECT_FALSE(isPriviteIP("abc"));
}

TEST(AddressTest, SshListenAddress) {
  agent::testing::TempDir dir("sshd");
  std::filesystem::path tmp = dir.Path("sshd_config");
  std::ofstream(tmp) << "# comment\n"
                        "ListenAddress 0.0.0.0\n"
                        "ListenAddress 127.0.0.1\n"
                        "ListenAddress 8.8.8.8\n"
                        "ListenAddress  10.1.2.4\n"      // two blanks: skipped
                        "\tListenAddress 10.1.2.5\n"     // a tab is not trimmed
                        "ListenAddress 10.1.2.6 extra\n"
                        "   ListenAddress ::ffff:192.168.1.9   \n"
                        "ListenAddress 10.1.2.3\n";
  auto [addr, found] = getSSHAddr(tmp.string());
  EXPECT_TRUE(found);
  EXPECT_EQ(addr, "::ffff:192.168.1.9");

  std::ofstream(tmp) << "Port 22\nListenAddress 10.1.2.3";  // no final newline
  std::tie(addr, found) = getSSHAddr(tmp.string());
  EXPECT_TRUE(found);
  EXPECT_EQ(addr, "10.1.2.3");

  std::ofstream(tmp) << "ListenAddress 0.0.0.0\n";
  EXPECT_FALSE(getSSHAddr(tmp.string()).second);
  std::filesystem::remove(tmp);
  EXPECT_FALSE(getSSHAddr(tmp.string()).second);
}

// A loopback listener stands in for a ZooKeeper address.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

int closedPort() { return agent::testing::ClosedLoopbackPort(); }

TEST(InitLocalIpTest, SshAddressNeedsNoNetwork) {
  agent::testing::TempDir dir("sshd");
  std::filesystem::path tmp = dir.Path("sshd_config");
  std::ofstream(tmp) << "ListenAddress 10.1.2.3\n";
  SetConfig(GlobalConfig{});
  LocalIpOptions opts;
  opts.sshd_config = tmp.string();
  ASSERT_TRUE(TryInitLocalIp(true, opts).ok());
  EXPECT_EQ(Config()->ip, "10.1.2.3");
  std::filesystem::remove(tmp);
}

TEST(InitLocalIpTest, DiscoversTheLocalAddressTowardsZooKeeper) {
  Listener zk;
  int dead = closedPort();
  GlobalConfig cfg;
  cfg.zk = "127.0.0.1:" + std::to_string(dead) + ",127.0.0.1:" + std::to_string(zk.port());
  SetConfig(cfg);
  LocalIpOptions opts;
  opts.sshd_config = "/nonexistent/sshd_config";
  opts.attempts = 2;
  opts.retry_sleep_ms = 0;
  opts.dial_timeout_ms = 1000;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(TryInitLocalIp(true, opts).ok());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Config()->ip, "127.0.0.1");
  EXPECT_THAT(err, HasSubstr("dial count: 1"));
  EXPECT_THAT(err, HasSubstr("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk= "
                             "127.0.0.1:" + std::to_string(dead)));
  EXPECT_THAT(err, HasSubstr("[INFO][config][InitLocalIp] get local ip success: 127.0.0.1"));
}

TEST(InitLocalIpTest, EveryAddressFailing) {
  for (const std::string& zk : {std::string(""), "127.0.0.1:" + std::to_string(closedPort())}) {
    SCOPED_TRACE(zk);
    GlobalConfig cfg;
    cfg.zk = zk;
    SetConfig(cfg);
    LocalIpOptions opts;
    opts.sshd_config = "/nonexistent/sshd_config";
    opts.attempts = 3;
    opts.retry_sleep_ms = 0;
    ::testing::internal::CaptureStderr();
    absl::Status s = TryInitLocalIp(true, opts);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.message(), "[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList");
    EXPECT_THAT(err, HasSubstr("dial count: 2"));
    EXPECT_EQ(Config()->ip, "");
  }
}

}  // namespace
}  // namespace agent::core
