// Tests of the ZooKeeper session layer against real servers: pooling, reads, watches, the
// give-up rule on unreachable or stopped servers, and replacement of dead sessions.
#include "src/transport/zk_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/transport/zk_test_util.h"

namespace agent::transport {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;
using namespace testing;

// Runs the session layer against a live ZooKeeper, closed loopback ports and a socket that stays
// silent, and checks states, error texts and log lines. The fixture gives each test a fresh log
// capture and afterwards resets the session pool and the connect time limit, because both outlive
// a test and would otherwise leak into the next one. Tests on the shared server skip when none is
// configured, and the one that stops its server starts a private one. Address parsing and state
// names need neither server nor fixture.
class ZkConnTest : public ::testing::Test {
 protected:
  void SetUp() override { log_ = std::make_unique<LogCapture>(); }
  void TearDown() override {
    // The capture goes last, so it is still in place while the pool is reset.
    ResetZkConnPoolForTest();
    SetZkConnectTimeoutForTest(10s);
    log_.reset();
  }
  const LogCapture& log() const { return *log_; }

 private:
  std::unique_ptr<LogCapture> log_;
};

TEST(ZkResolveTest, DefaultPortAllAddressesAndErrors) {
  // Order is kept, blanks around an entry are trimmed and duplicates collapse into one. Brackets
  // are needed only to give an IPv6 address a port: the bare ::1 is read as an address and gets
  // 2181, and the output has no brackets either way.
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  } cases[] = {
      {{"127.0.0.1"}, {"127.0.0.1:2181"}},
      {{"127.0.0.1:21810"}, {"127.0.0.1:21810"}},
      {{" 127.0.0.2:5 ", "127.0.0.1"}, {"127.0.0.2:5", "127.0.0.1:2181"}},
      {{"127.0.0.1:7", "127.0.0.1:7"}, {"127.0.0.1:7"}},
      {{"[::1]:7"}, {"::1:7"}},
      {{"::1"}, {"::1:2181"}},
  };
  for (const auto& c : cases) {
    auto got = ResolveServers(c.in);
    ASSERT_TRUE(got.ok()) << c.in[0] << ": " << got.status();
    EXPECT_EQ(*got, c.want) << c.in[0];
  }
  // A host name stands for all its addresses.
  auto local = ResolveServers({"localhost:9"});
  ASSERT_TRUE(local.ok());
  // Contains rather than equality, since localhost may also resolve to ::1.
  EXPECT_THAT(*local, ::testing::Contains("127.0.0.1:9"));

  // A port must be a plain number from 1 to 65535. One bad entry fails the whole list, even after
  // a good one, and names under .invalid are reserved so that they do not resolve.
  for (std::vector<std::string> bad : {std::vector<std::string>{""},
                                       {":5"},
                                       {"127.0.0.1:"},
                                       {"127.0.0.1:70000"},
                                       {"127.0.0.1:0"},
                                       {"127.0.0.1:5x"},
                                       {"127.0.0.1", ""},
                                       {"[::1"},
                                       {"no-such-host.invalid"}}) {
    EXPECT_FALSE(ResolveServers(bad).ok()) << bad.back();
  }
}

TEST(ZkStateTest, NamesAndDeadStates) {
  // Dead means that the session has to be replaced. A failed authentication does not count as
  // dead, and neither does a number outside the known states, whose name differs from that of
  // StateUnknown.
  struct Case {
    int state;
    const char* name;
    bool dead;
  } cases[] = {
      {StateUnknown, "StateUnknown", true},
      {StateDisconnected, "StateDisconnected", true},
      {StateConnecting, "StateConnecting", false},
      {StateAuthFailed, "StateAuthFailed", false},
      {StateConnectedReadOnly, "StateConnectedReadOnly", false},
      {StateSaslAuthenticated, "StateSaslAuthenticated", false},
      {StateExpired, "StateExpired", true},
      {StateConnected, "StateConnected", false},
      {StateHasSession, "StateHasSession", false},
      {42, "unknown state", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StateName(c.state), c.name);
    EXPECT_EQ(IsDeadState(c.state), c.dead) << c.name;
  }
}

TEST_F(ZkConnTest, EmptyConnectionTextFails) {
  auto c = GetZkInstance("");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().message(), "connection string is empty");
  // The log line is the status message behind a fixed prefix.
  EXPECT_TRUE(log().Contains("connect zk server failed:connection string is empty"));
}

TEST_F(ZkConnTest, UnresolvableHostFailsTheConnect) {
  // The second host is a valid address, yet the unresolvable first one fails the whole connect.
  auto c = initZkConn("no-such-host.invalid:2181,127.0.0.1");
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(std::string(c.status().message()), HasSubstr("no-such-host.invalid"));
  // The hosts are logged separated by a space, not by the comma of the input. The match stops
  // after the host name, because the resolver's own wording may vary.
  EXPECT_TRUE(log().Contains(
      "connect zk server[\"[no-such-host.invalid:2181 127.0.0.1]\"] failed:zk: lookup "
      "no-such-host.invalid"));
}

TEST_F(ZkConnTest, PooledSessionReadsNodesAndChildren) {
  AGENT_REQUIRE_ZK();
  const std::string hosts = SharedZk();
  // The registered children are ephemeral and vanish with this client's session, so it has to stay
  // open during the reads below.
  ZkTestClient reg(hosts);
  ASSERT_TRUE(reg.ok());
  const std::string svc = UniquePath("conn");
  ASSERT_EQ(reg.Register(svc, "a", "data-a"), ZOK);
  ASSERT_EQ(reg.Register(svc, "b", ""), ZOK);

  auto c1 = GetZkInstance(hosts);
  ASSERT_TRUE(c1.ok()) << c1.status();
  EXPECT_EQ((*c1)->State(), StateHasSession);
  auto c2 = GetZkInstance(hosts);
  ASSERT_TRUE(c2.ok());
  EXPECT_EQ(c1->get(), c2->get()) << "one session per connection text";
  EXPECT_EQ(*getConnstrByConn(*c1), hosts);

  auto kids = ListChildren(*c1, svc);
  ASSERT_TRUE(kids.ok()) << kids.status();
  // ZooKeeper promises no order for children, hence the unordered match.
  EXPECT_THAT(*kids, UnorderedElementsAre("a", "b"));
  EXPECT_EQ(*GetNode(*c1, svc + "/a"), "data-a");
  // A node without data reads as a successful empty string; only a missing node is an error.
  EXPECT_EQ(*GetNode(*c1, svc + "/b"), "");

  auto missing = GetNode(*c1, svc + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(std::string(missing.status().message()), HasSubstr("no node"));
  EXPECT_FALSE(ListChildren(*c1, svc + "/none").ok());
  EXPECT_EQ(GetNode(*c1, "").status().message(), "Invalid Path");
  EXPECT_EQ(ListChildren(*c1, "").status().message(), "Invalid Path");

  // A session that is not pooled has no connection text.
  auto other = ZkConn::Connect({hosts}, 3000ms);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(getConnstrByConn(*other).status().message(), "get connstr fail, conn is Invalid");
}

TEST_F(ZkConnTest, CallersArrivingTogetherShareOneSession) {
  AGENT_REQUIRE_ZK();
  const std::string hosts = SharedZk();
  constexpr int kCallers = 8;
  // Sized up front, so each thread writes only its own slot and no lock is needed. A failed
  // connect leaves the slot null, which the check after the joins reports.
  std::vector<ZkConnPtr> got(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    callers.emplace_back([&, i] {
      auto c = GetZkInstance(hosts);
      if (c.ok()) got[i] = *c;
    });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_NE(got[i], nullptr) << i;
    EXPECT_EQ(got[i].get(), got[0].get()) << "caller " << i << " opened a session of its own";
  }
  EXPECT_EQ(got[0]->State(), StateHasSession);
}

TEST_F(ZkConnTest, WatchFiresOnceOnChildChange) {
  AGENT_REQUIRE_ZK();
  const std::string hosts = SharedZk();
  ZkTestClient reg(hosts);
  ASSERT_TRUE(reg.ok());
  const std::string svc = UniquePath("watch");
  ASSERT_EQ(reg.Register(svc, "a", ""), ZOK);

  auto c = GetZkInstance(hosts);
  ASSERT_TRUE(c.ok());
  std::shared_ptr<ZkWatch> w;
  auto kids = ListChildrenW(*c, svc, &w);
  ASSERT_TRUE(kids.ok());
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->Fired());
  // A change of a child's data alone fires no children watch.
  ASSERT_EQ(reg.Set(svc + "/a", "x"), ZOK);
  // This new child is what fires the watch; the type checked below is a children event, not one
  // from the data change before it.
  ASSERT_EQ(reg.Register(svc, "b", ""), ZOK);
  // Nothing requests a stop on this source, so the waits that use it rely on an event to end them.
  std::stop_source never;
  auto ev = w->Wait(never.get_token());
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, EventNodeChildrenChanged);
  EXPECT_EQ(ev->path, svc);
  EXPECT_TRUE(ev->err.ok());
  EXPECT_EQ(ev->ToString(),
            "{Type:EventNodeChildrenChanged State:StateHasSession Path:" + svc + " Err:<nil>}");

  // A failed listing arms nothing; a stop request ends a wait.
  std::shared_ptr<ZkWatch> none;
  EXPECT_FALSE(ListChildrenW(*c, svc + "/missing", &none).ok());
  EXPECT_EQ(none, nullptr);
  std::shared_ptr<ZkWatch> w2;
  // A ZooKeeper watch is used up once it fires, so watching again takes a new listing.
  ASSERT_TRUE(ListChildrenW(*c, svc, &w2).ok());
  std::stop_source stop;
  // The short delay gives the main thread time to block in Wait first, so that the stop has to
  // wake it.
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_FALSE(w2->Wait(stop.get_token()).has_value());
  t.join();

  // Closing the session ends the armed watch with an error.
  (*c)->Close();
  // The same watch is waited on again: the stopped wait ended only that call and left the watch
  // armed.
  auto end = w2->Wait(never.get_token());
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->type, EventNotWatching);
  EXPECT_FALSE(end->err.ok());
  EXPECT_EQ((*c)->State(), StateDisconnected);
}

TEST_F(ZkConnTest, UnreachableServersGiveUpAfterOnePass) {
  // Closed loopback ports; two hosts exercise the client's even-length retry pattern.
  for (std::string text : {"127.0.0.1:1", "127.0.0.1:1,127.0.0.2:1"}) {
    auto c = initZkConn(text);
    ASSERT_FALSE(c.ok()) << text;
    std::string list = text;
    std::replace(list.begin(), list.end(), ',', ' ');
    // The text ends in "failed" and not in "timeout 10s": the session gave up by itself before the
    // time limit.
    EXPECT_EQ(c.status().message(), "connect zk server[\"[" + list + "]\"] failed") << text;
    // The newline pins the end of the entry, so no further reason may follow.
    EXPECT_TRUE(log().Contains("connect zk server[\"[" + list + "]\"] failed\n")) << text;
  }
}

TEST_F(ZkConnTest, PortlessHostsUseDefaultPort) {
  // An ok result says only that the hosts resolved and a session was started; no server has
  // answered yet.
  auto c = ZkConn::Connect({"127.0.0.1", "127.0.0.2"}, 3000ms);
  ASSERT_TRUE(c.ok());
  EXPECT_THAT((*c)->Addresses(), ElementsAre("127.0.0.1:2181", "127.0.0.2:2181"));
  // Unless a server happens to listen on 2181 here, the session gives up after its pass.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  int last = StateUnknown;
  while (true) {
    auto ev = (*c)->NextEvent(deadline);
    if (!ev.ok()) {
      // OutOfRange marks the end of the event stream after the session has given up. Any other
      // error, such as running into the deadline, fails the test.
      EXPECT_TRUE(absl::IsOutOfRange(ev.status())) << ev.status();
      break;
    }
    last = *ev;
    if (last == StateHasSession) GTEST_SKIP() << "a server listens on port 2181";
  }
  // The final state is delivered as an event before the stream ends, and State() agrees with it.
  EXPECT_EQ(last, StateDisconnected);
  EXPECT_EQ((*c)->State(), StateDisconnected);
  EXPECT_FALSE((*c)->Get("/").ok());
}

TEST_F(ZkConnTest, SilentServerHitsConnectTimeLimit) {
  // A listener that accepts and never answers: the client keeps trying until the time limit.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the system picks a free one, which getsockname reads back below.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections up to the backlog without a call to accept, so the client
  // connects and then waits for a reply.
  ASSERT_EQ(listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string text = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  SetZkConnectTimeoutForTest(300ms);
  auto c = initZkConn(text);
  ASSERT_FALSE(c.ok());
  // The limit was cut to 300 ms, but the text is fixed and still says 10s.
  EXPECT_EQ(c.status().message(), "connect zk server[\"[" + text + "]\"] timeout 10s");
  // The log entry has a colon after "server" that the status message lacks.
  EXPECT_TRUE(log().Contains("connect zk server:[\"[" + text + "]\"] timeout 10s"));
  close(fd);
}

TEST_F(ZkConnTest, StoppedServerEndsSessionAndRestartGetsNewOne) {
  PrivateZkServer server;
  if (!server.available()) GTEST_SKIP() << "AGENT_ZK_SCRIPT is not set";
  // The port is kept for the restart: the session text contains it, so the server must come back
  // at the same address.
  const int port = server.Start();
  ASSERT_GT(port, 0);
  const std::string hosts = server.Hosts();
  {
    // The inner scope closes this client before the server stops. The nodes are persistent, so
    // they outlast its session.
    ZkTestClient reg(hosts);
    ASSERT_TRUE(reg.ok());
    ASSERT_EQ(reg.EnsurePath("/svc/persist"), ZOK);
  }

  auto c = GetZkInstance(hosts);
  ASSERT_TRUE(c.ok()) << c.status();
  std::shared_ptr<ZkWatch> w;
  ASSERT_TRUE(ListChildrenW(*c, "/svc", &w).ok());

  server.Stop();
  // The session gives up: its watch ends with an error and it reports StateDisconnected.
  std::stop_source never;
  auto ev = w->Wait(never.get_token());
  ASSERT_TRUE(ev.has_value());
  EXPECT_FALSE(ev->err.ok());
  EXPECT_EQ((*c)->State(), StateDisconnected);
  // The method on the session itself only fails. The free function below tries to replace a dead
  // session first, which needs a running server.
  EXPECT_FALSE((*c)->Children("/svc").ok());
  // With the server still down, replacing the session fails.
  EXPECT_FALSE(ListChildren(*c, "/svc").ok());

  ASSERT_EQ(server.Start(port), port);
  // The dead session is replaced through the pool by a new one.
  auto kids = ListChildren(*c, "/svc");
  ASSERT_TRUE(kids.ok()) << kids.status();
  EXPECT_THAT(*kids, ElementsAre("persist"));
  auto fresh = GetZkInstance(hosts);
  ASSERT_TRUE(fresh.ok());
  // c keeps the old object alive, so its address cannot be reused and the comparison is
  // meaningful.
  EXPECT_NE(fresh->get(), c->get());
  EXPECT_EQ((*fresh)->State(), StateHasSession);
}

}  // namespace
}  // namespace agent::transport
