// Connection pools against a real gRPC server on loopback, and the consistent-hash ring.
#include "src/transport/grpc_pool.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include "tests/support/ports.h"
#include "tests/transport/zk_test_util.h"

#include "proto/orbis3.grpc.pb.h"
#include "src/common/clock.h"
#include "src/core/config.h"
#include "src/transport/hash_ring.h"
#include "src/transport/name_service.h"
#include "tests/transport/name_cache_util.h"
#include "tools/backend/backend.h"

namespace agent::transport {
namespace {

using backend::Backend;
using backend::Method;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// A loopback port with nothing listening on it.
int closedPort() { return agent::testing::ClosedLoopbackPort(); }

// Tests keep the result in a local and compare pool keys with that, so nothing rests on two calls
// choosing the same port.
std::string closedAddr() { return "127.0.0.1:" + std::to_string(closedPort()); }

// Sends one empty Update and blocks for its status; the response is discarded. The stub and the
// context are locals, so their shares of the channel are gone on return and a finished call adds
// no holder for closeConn to count.
grpc::Status callUpdate(const std::shared_ptr<grpc::Channel>& ch, int timeoutMs = 2000) {
  orbis3::Transfer::Stub stub(ch);
  grpc::ClientContext ctx;
  // The deadline is an absolute time on the real system clock, so a clock installed with
  // SetClockForTest does not shift it.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(timeoutMs));
  orbis3::TransferRequest req;
  orbis3::TransferResponse resp;
  return stub.Update(&ctx, req, &resp);
}

// Gives a test its own pool and its own live server. The name container, the configuration and the
// clock override belong to the process, so they are set or reset around each test to keep one
// test's servers out of the next.
class GrpcPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = Backend::Start();
    ASSERT_TRUE(b.ok()) << b.status();
    backend_ = std::move(*b);
    core::GlobalConfig cfg;
    // This address is the ring key for heartbeat lends; HeartbeatLendGoesToTheRingOwnerOfThisHost
    // passes the same text to modelOwner, and the two must stay equal.
    cfg.ip = "127.0.0.9";
    cfg.transfer.timeout = 5;
    core::SetConfig(cfg);
    ResetNameContainerForTest();
  }
  // Runs while backend_ is still alive, since members die after TearDown. The clock override has
  // to go as well: ConnInfoShowsLocalHandBackTimesInListOrder installs a lambda that refers to one
  // of its own locals.
  void TearDown() override {
    ResetGrpcCacheForTest(pool_);
    ResetNameContainerForTest();
    common::SetClockForTest(nullptr);
  }

  // A fixture member rather than a local, so that it outlives the leases: those are locals of the
  // test bodies and hand back into the pool when they are destroyed.
  GrpcCache pool_;
  std::unique_ptr<Backend> backend_;
};

TEST_F(GrpcPoolTest, EmptyPoolDialsAndHandBackKeepsTheConnection) {
  auto lent = GetOneConn(pool_, backend_->addr());
  ASSERT_TRUE(lent.ok()) << lent.status();
  EXPECT_TRUE(lent->created());
  // An empty pooledAddr marks a connection dialled for this lend; a lend from the idle list
  // reports the address under which the connection was pooled, as the second half shows.
  EXPECT_EQ(lent->pooledAddr(), "");
  EXPECT_EQ(lent->addr(), backend_->addr());
  // The address has an entry while its only connection is lent out.
  EXPECT_THAT(GetConnNums(pool_), ElementsAre(Pair(backend_->addr(), 0)));
  // GetConnNums lists an address with 0 idle connections, while GetConnInfo leaves such an address
  // out.
  EXPECT_THAT(GetConnInfo(pool_), IsEmpty());
  EXPECT_TRUE(callUpdate(lent->channel()).ok());
  EXPECT_TRUE(lent->Close().ok());
  EXPECT_FALSE(lent->held());
  EXPECT_THAT(GetConnNums(pool_), ElementsAre(Pair(backend_->addr(), 1)));

  auto again = GetOneConn(pool_, backend_->addr());
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->created());
  EXPECT_EQ(again->pooledAddr(), backend_->addr());
  EXPECT_TRUE(again->Close().ok());
}

// A transfer lend takes an idle connection whatever address was asked for. The caller must
// therefore read addr() from the lease to learn which server it will talk to, not reuse the
// address it resolved.
TEST_F(GrpcPoolTest, IdleConnectionToAIsLentForACallThatResolvedB) {
  auto first = GetOneConn(pool_, backend_->addr());
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->Close().ok());

  // Nothing listens on this address, so the successful call below can only have gone to the first
  // server.
  std::string b = closedAddr();
  auto lent = GetOneConn(pool_, b);
  ASSERT_TRUE(lent.ok());
  EXPECT_FALSE(lent->created());
  EXPECT_EQ(lent->pooledAddr(), backend_->addr());
  EXPECT_EQ(lent->addr(), backend_->addr());
  EXPECT_TRUE(callUpdate(lent->channel()).ok()) << "the lent connection still reaches A";
  EXPECT_TRUE(lent->Close().ok());
  // Nothing was dialled for B, so B has no entry.
  EXPECT_THAT(GetConnNums(pool_), ElementsAre(Pair(backend_->addr(), 1)));
}

TEST_F(GrpcPoolTest, SimultaneousLendsDialTwoThatAreThenLentInTurn) {
  auto a = GetOneConn(pool_, backend_->addr());
  auto b = GetOneConn(pool_, backend_->addr());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(a->created());
  EXPECT_TRUE(b->created());
  // Raw pointers serve as identities only. The pool keeps both channels alive throughout, so
  // neither address can be reused by a new object.
  grpc::Channel* ca = a->channel().get();
  grpc::Channel* cb = b->channel().get();
  ASSERT_NE(ca, cb);
  EXPECT_TRUE(a->Close().ok());
  EXPECT_TRUE(b->Close().ok());
  EXPECT_THAT(GetConnNums(pool_), ElementsAre(Pair(backend_->addr(), 2)));

  // Taken from the front, handed back at the end: a, b, a, b ...
  std::vector<grpc::Channel*> order;
  // The idle list starts as [a, b]. Round one takes a and puts it back, leaving [b, a]; round two
  // takes b and leaves [a, b] again, so four rounds give a, b, a, b.
  for (int i = 0; i < 4; ++i) {
    auto l = GetOneConn(pool_, backend_->addr());
    ASSERT_TRUE(l.ok());
    EXPECT_FALSE(l->created());
    order.push_back(l->channel().get());
    EXPECT_TRUE(l->Close().ok());
  }
  EXPECT_THAT(order, ElementsAre(ca, cb, ca, cb));
}

TEST_F(GrpcPoolTest, ConcurrentLendersNeverShareAConnection) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::atomic<int> failures{0};
  {
    // The inner scope ends by joining the threads, as jthread does in its destructor, so all 200
    // lends (4 threads of 50 rounds) are finished before the counts are read.
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          auto l = GetOneConn(pool_, backend_->addr());
          // A failed lend short-circuits before channel() is touched and counts once; the second
          // check then skips Close for the same reason.
          if (!l.ok() || !callUpdate(l->channel()).ok()) ++failures;
          if (l.ok() && !l->Close().ok()) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  auto nums = GetConnNums(pool_);
  ASSERT_EQ(nums.size(), 1u);
  EXPECT_GE(nums[backend_->addr()], 1);
  // A dial happens only when no connection is idle, and a thread holds at most one lease at a
  // time. With four threads the pool can therefore never own more than four connections, however
  // the rounds interleave.
  EXPECT_LE(nums[backend_->addr()], kThreads);
}

TEST_F(GrpcPoolTest, ConnectionInTransientFailureIsReplacedAtLending) {
  std::string dead = closedAddr();
  // Dialling succeeds although nobody listens, because a gRPC channel connects lazily; the refusal
  // shows up only when a call needs the connection.
  auto ch = dialPooled(dead);
  ASSERT_TRUE(ch.ok());
  EXPECT_TRUE(connUsable(**ch)) << "a fresh connection is Idle";
  // The call is what moves the channel out of Idle: it tries to connect, is refused, and leaves
  // the channel in a state that connUsable rejects.
  EXPECT_EQ(callUpdate(*ch).error_code(), grpc::StatusCode::UNAVAILABLE);
  ASSERT_FALSE(connUsable(**ch)) << "state " << (*ch)->GetState(false);

  // The entry must exist before RestoreConn runs. A hand-back to an address without an entry
  // closes the connection instead of pooling it, and there would be no bad idle connection to test
  // with.
  mallocGrpcCache(pool_, dead);
  GrpcConn bad{*ch, dead, common::NowUnix(), &pool_};
  RestoreConn(pool_, std::move(bad), dead);
  // A count of 1 shows that RestoreConn pooled the connection in spite of its state, so the check
  // at lending is the one that has to catch it.
  ASSERT_THAT(GetConnNums(pool_), ElementsAre(Pair(dead, 1)));

  auto lent = GetOneConn(pool_, backend_->addr());
  ASSERT_TRUE(lent.ok());
  EXPECT_TRUE(lent->created()) << "the bad one was dropped and a new one dialled";
  EXPECT_EQ(lent->pooledAddr(), "");
  EXPECT_EQ(lent->addr(), backend_->addr());
  EXPECT_TRUE(callUpdate(lent->channel()).ok());
  EXPECT_TRUE(lent->Close().ok());
  // Dropping the bad connection empties its list but keeps the entry, hence the 0 beside the new
  // address.
  EXPECT_THAT(GetConnNums(pool_), UnorderedElementsAre(Pair(dead, 0), Pair(backend_->addr(), 1)));
}

TEST_F(GrpcPoolTest, ConnectionThatWentBadIsDroppedAtHandBack) {
  std::string dead = closedAddr();
  auto lent = GetOneConn(pool_, dead);
  ASSERT_TRUE(lent.ok());
  EXPECT_FALSE(callUpdate(lent->channel()).ok());
  // Close reports how the hand-back went, not the health of the connection: it returns OK here
  // although the connection is discarded, and the count is 0 instead of 1.
  EXPECT_TRUE(lent->Close().ok());
  EXPECT_THAT(GetConnNums(pool_), ElementsAre(Pair(dead, 0)));
}

// Lending relies on the state the channel already knows and does not probe the server. A server
// that stops while its connection is idle therefore costs the next borrower one failed call.
TEST_F(GrpcPoolTest, ServerStoppedWhileIdleIsNoticedByTheNextCallOnly) {
  auto lent = GetOneConn(pool_, backend_->addr());
  ASSERT_TRUE(lent.ok());
  ASSERT_TRUE(callUpdate(lent->channel()).ok());
  EXPECT_TRUE(lent->Close().ok());
  backend_->Shutdown();

  // Not yet known bad: it is lent, the call fails within its deadline, and hand-back drops it.
  auto again = GetOneConn(pool_, backend_->addr());
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->created());
  EXPECT_FALSE(callUpdate(again->channel(), 1000).ok());
  EXPECT_TRUE(again->Close().ok());
  EXPECT_THAT(GetConnNums(pool_), ElementsAre(Pair(backend_->addr(), 0)));
}

// ClearConn removes the entry itself, not just its idle connections. A lease that was out at that
// moment finds no list to return to, and its hand-back must not create the entry again.
TEST_F(GrpcPoolTest, HandBackToAClearedAddressClosesTheConnection) {
  auto lent = GetOneConn(pool_, backend_->addr());
  ASSERT_TRUE(lent.ok());
  ClearConn(pool_, {backend_->addr(), "127.0.0.1:1"});  // the second has no entry: skipped
  EXPECT_THAT(GetConnNums(pool_), IsEmpty());
  EXPECT_TRUE(lent->Close().ok());
  EXPECT_THAT(GetConnNums(pool_), IsEmpty());
}

TEST_F(GrpcPoolTest, LeaseHandsBackExactlyOnceOnEveryWayOut) {
  testing::LogCapture log;
  auto first = GetOneConn(pool_, backend_->addr());
  auto second = GetOneConn(pool_, backend_->addr());
  ASSERT_TRUE(first.ok() && second.ok());
  {
    // The move takes the lease out of the StatusOr, which stays ok() but now wraps an empty lease.
    // Its destructor has nothing to hand back, so the connection returns once, when `scoped` dies.
    ConnLease scoped = *std::move(first);
    EXPECT_FALSE(first->held()) << "a moved-from lease holds nothing";
    EXPECT_TRUE(scoped.held());
  }
  EXPECT_THAT(GetConnNums(pool_), ElementsAre(Pair(backend_->addr(), 1))) << "scope exit";

  // Assigning over a held lease hands its connection back first.
  ConnLease target = *GetOneConn(pool_, backend_->addr());
  EXPECT_THAT(GetConnNums(pool_), ElementsAre(Pair(backend_->addr(), 0)));
  // The count traces both hand-backs: 0 while two are lent, 1 when the assignment returns the
  // connection `target` held, then 2 when Close returns the one it took from `second`. An
  // assignment that merely overwrote would end at 1.
  target = *std::move(second);
  EXPECT_THAT(GetConnNums(pool_), ElementsAre(Pair(backend_->addr(), 1)));
  EXPECT_TRUE(target.Close().ok());
  EXPECT_THAT(GetConnNums(pool_), ElementsAre(Pair(backend_->addr(), 2)));

  // A second hand-back is refused and logged; the pool is untouched.
  absl::Status again = target.Close();
  EXPECT_EQ(again.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(again.message(), "close " + backend_->addr() + ": already closed");
  EXPECT_THAT(GetConnNums(pool_), ElementsAre(Pair(backend_->addr(), 2)));
  EXPECT_TRUE(log.Contains("[grpc][Close] grpcConn close err:close " + backend_->addr() +
                           ": already closed, addr:" + backend_->addr() + "\n"));
}

// Closing drops this record's reference; the library shuts a connection down only with its last
// holder, so a connection that someone else still holds is reported as not closed.
TEST_F(GrpcPoolTest, CloseReportsAConnectionThatIsNotReallyClosed) {
  auto ch = dialPooled(backend_->addr());
  ASSERT_TRUE(ch.ok());
  std::string addr = backend_->addr();

  GrpcConn sole{*ch, addr, 0, nullptr};
  // Without this reset the local copy would be another holder and closeConn would report the
  // connection as still in use.
  ch->reset();
  EXPECT_TRUE(closeConn(sole).ok());
  EXPECT_EQ(sole.C, nullptr);

  // The first close set C to null, and that is the condition a second close is refused on.
  auto closed = closeConn(sole);
  EXPECT_EQ(closed.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(closed.message(), "close " + addr + ": already closed");

  auto shared = dialPooled(addr);
  ASSERT_TRUE(shared.ok());
  GrpcConn conn{*shared, addr, 0, nullptr};
  orbis3::Transfer::Stub stub(*shared);  // a second holder besides the copy in `shared`
  absl::Status st = closeConn(conn);
  EXPECT_EQ(st.code(), absl::StatusCode::kFailedPrecondition);
  // The two others are `shared` and the stub; the record's own reference is not counted.
  EXPECT_EQ(st.message(), "close " + addr + ": still in use by 2 other holder(s)");
  // The record gives up its reference even when the close is reported as failed, so a caller
  // cannot retry through it.
  EXPECT_EQ(conn.C, nullptr);
  EXPECT_TRUE(callUpdate(*shared).ok()) << "the connection is still open for its other holders";
}

TEST_F(GrpcPoolTest, CloseErrorsReachTheCallersLogLines) {
  testing::LogCapture log;
  std::string addr = backend_->addr();
  // Handed back to a cleared address while a copy is still held.
  auto lent = GetOneConn(pool_, addr);
  ASSERT_TRUE(lent.ok());
  // This copy is the one other holder named in the expected message, which makes the hand-back to
  // the cleared address fail.
  std::shared_ptr<grpc::Channel> copy = lent->channel();
  ClearConn(pool_, {addr});
  absl::Status st = lent->Close();
  EXPECT_EQ(st.message(), "close " + addr + ": still in use by 1 other holder(s)");
  EXPECT_TRUE(log.Contains("[grpc][RestoreConn] grpcConn close err:close " + addr +
                           ": still in use by 1 other holder(s), addr:" + addr + "\n"));

  // An idle connection cleared while a copy is still held.
  auto idle = GetOneConn(pool_, addr);
  ASSERT_TRUE(idle.ok());
  copy = idle->channel();
  // Handing back to an existing entry closes nothing, so the extra holder goes unreported until
  // ClearConn tries to close the connection.
  EXPECT_TRUE(idle->Close().ok()) << "back in the pool";
  ClearConn(pool_, {addr});
  EXPECT_TRUE(log.Contains("[grpc][ClearConn] grpcConn close err:close " + addr +
                           ": still in use by 1 other holder(s), addr:" + addr + "\n"));
  copy.reset();

  // Sole holders close without a word.
  auto clean = GetOneConn(pool_, addr);
  ASSERT_TRUE(clean.ok());
  ClearConn(pool_, {addr});
  EXPECT_TRUE(clean->Close().ok());
  std::string text = log.Text();
  // Two lines in all: one from the hand-back and one from ClearConn. The third part has no outside
  // holder and must add none.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

TEST_F(GrpcPoolTest, MallocKeepsAnExistingList) {
  auto lent = GetOneConn(pool_, backend_->addr());
  ASSERT_TRUE(lent.ok());
  EXPECT_TRUE(lent->Close().ok());
  // Called for an address that already has an idle connection: the count must stay 1. Replacing
  // the list would lose the connection; the new address starts with an empty list.
  mallocGrpcCache(pool_, backend_->addr());
  mallocGrpcCache(pool_, "127.0.0.1:2");
  EXPECT_THAT(GetConnNums(pool_),
              UnorderedElementsAre(Pair(backend_->addr(), 1), Pair("127.0.0.1:2", 0)));
}

// Local "YYYY-mm-dd HH:MM:SS" text back to Unix seconds; -1 when the text has another form.
int64_t parseLocal(const std::string& text) {
  // Length and separators are checked by hand because strptime is lenient: it accepts single-digit
  // fields and any run of whitespace for the blank.
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':') {
    return -1;
  }
  struct tm tm {};
  if (strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) return -1;
  // Minus one lets mktime work out whether daylight saving applied at that time, so the round trip
  // holds in whatever zone the test runs.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

TEST_F(GrpcPoolTest, ConnInfoShowsLocalHandBackTimesInListOrder) {
  int64_t now = 1709312709;  // 2024-03-01 17:05:09 UTC
  // The lambda reads `now` through a reference, so each later `now +=` moves the pool's clock.
  common::SetClockForTest([&now] { return std::chrono::system_clock::from_time_t(now); });
  auto a = GetOneConn(pool_, backend_->addr());
  auto b = GetOneConn(pool_, backend_->addr());
  ASSERT_TRUE(a.ok() && b.ok());
  now += 5;
  EXPECT_TRUE(a->Close().ok());
  // 3661 seconds is 1:01:01, which changes hour, minute and second together. Both leases were
  // taken at the start time, so the expected texts can only come from the hand-back times.
  now += 3661;
  EXPECT_TRUE(b->Close().ok());
  mallocGrpcCache(pool_, "127.0.0.1:2");
  auto info = GetConnInfo(pool_);
  ASSERT_EQ(info.size(), 1u) << "an address with no idle connection is left out";
  const auto& texts = info[backend_->addr()];
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(parseLocal(texts[0]), 1709312709 + 5) << texts[0];
  EXPECT_EQ(parseLocal(texts[1]), 1709312709 + 5 + 3661) << texts[1];
}

TEST_F(GrpcPoolTest, ExpiryClosesIdleAndLaterHandedBackConnectionsOfDepartedServers) {
  auto other = Backend::Start();
  ASSERT_TRUE(other.ok());
  std::string kept = backend_->addr();
  std::string gone = (*other)->addr();
  // All three are lent before the first hand-back. Had `kept` already been idle, its connection
  // would have been lent for `gone` and nothing would have been dialled there.
  auto k = GetOneConn(pool_, kept);
  auto g1 = GetOneConn(pool_, gone);
  auto g2 = GetOneConn(pool_, gone);
  ASSERT_TRUE(k.ok() && g1.ok() && g2.ok());
  EXPECT_TRUE(k->Close().ok());
  EXPECT_TRUE(g1->Close().ok());  // g2 stays lent
  // Only `kept` is registered, so `gone` counts as departed. Expiry removes its entry along with
  // idle g1, and g2 is closed when it comes back later.
  registerNames(kTransferNs, {kept});

  clearExpireConnsOnce(pool_, kTransferNs);
  EXPECT_THAT(GetConnNums(pool_), ElementsAre(Pair(kept, 1)));
  EXPECT_TRUE(g2->Close().ok());
  EXPECT_THAT(GetConnNums(pool_), ElementsAre(Pair(kept, 1)));
}

// A failed lookup must not be taken for an empty server list; otherwise one name-service outage
// would empty the pool.
TEST_F(GrpcPoolTest, ExpiryClearsNothingWhenTheNameServiceCannotBeAsked) {
  auto lent = GetOneConn(pool_, backend_->addr());
  ASSERT_TRUE(lent.ok());
  EXPECT_TRUE(lent->Close().ok());
  clearExpireConnsOnce(pool_, kTransferNs);  // never fetched
  EXPECT_THAT(GetConnNums(pool_), ElementsAre(Pair(backend_->addr(), 1)));
}

TEST_F(GrpcPoolTest, ExpiryTaskTicksOnItsPeriod) {
  auto lent = GetOneConn(pool_, backend_->addr());
  ASSERT_TRUE(lent.ok());
  EXPECT_TRUE(lent->Close().ok());
  // The registered address is not the backend's, so the idle connection is due for removal at the
  // first tick.
  registerNames(kTransferNs, {"127.0.0.1:3"});
  common::FakeMonoClock clock;
  common::Timer timer(clock);
  ClearExpireConns(timer, pool_, kTransferNs);
  clock.Advance(kClearExpirePeriod - std::chrono::seconds(1));
  EXPECT_EQ(timer.RunDue(), 0u);
  EXPECT_THAT(GetConnNums(pool_), ElementsAre(Pair(backend_->addr(), 1)));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(timer.RunDue(), 1u);
  EXPECT_THAT(GetConnNums(pool_), IsEmpty());
  clock.Advance(kClearExpirePeriod);
  // Nothing is left to clear by now; the pass itself shows that the task re-armed.
  EXPECT_EQ(timer.RunDue(), 1u) << "and again every period";
}

TEST_F(GrpcPoolTest, GetAllServiceAddrFormatsEveryInstance) {
  registerNames(kHeartbeatNs, {"127.0.0.1:80", "127.0.0.2:8080"});
  auto all = GetAllServiceAddr(kHeartbeatNs);
  ASSERT_TRUE(all.ok());
  EXPECT_THAT(*all, UnorderedElementsAre("127.0.0.1:80", "127.0.0.2:8080"));
  // An unknown name is an error, not an empty list.
  EXPECT_FALSE(GetAllServiceAddr("nosuchname").ok());
}

// --- the ring ---

uint32_t zlibCrc(const std::string& s) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

// The owner by the rule itself: the smallest point hash above the key's hash, else the smallest.
std::string modelOwner(const std::vector<std::string>& members, const std::string& key) {
  std::map<uint32_t, std::string> points;
  for (const auto& m : members)
    for (int i = 0; i < 20; ++i) points[zlibCrc(std::to_string(i) + m)] = m;
  // upper_bound is strict, so a key whose hash equals a point belongs to the next point.
  auto it = points.upper_bound(zlibCrc(key));
  return it == points.end() ? points.begin()->second : it->second;
}

// In the bare form the port follows the last colon: "::1:80" is host ::1 and port 80. The dns URI
// also contains two colons yet must pass unchanged, so counting colons is not enough to decide.
TEST(DialTargetTest, IPv6AddressesAreBracketedAndOthersKept) {
  struct Case {
    const char* addr;
    const char* target;
  } cases[] = {
      {"::1:80", "[::1]:80"},
      {"2001:db8::7:8080", "[2001:db8::7]:8080"},
      {"fe80::1%eth0:80", "[fe80::1%eth0]:80"},
      {"[::1]:80", "[::1]:80"},
      {"10.0.0.7:5000", "10.0.0.7:5000"},
      {"transfer.example:80", "transfer.example:80"},
      {"dns:///transfer.example:80", "dns:///transfer.example:80"},
      {"localhost", "localhost"},
  };
  for (const Case& c : cases) EXPECT_EQ(DialTarget(c.addr), c.target) << c.addr;
}

// Name-service records carry a bare IPv6 address; the transfer and the heartbeat pools reach a
// server listening on it.
TEST_F(GrpcPoolTest, IPv6InstancesAreReachedOverBothPools) {
  Backend::Options opts;
  opts.host = "[::1]";
  auto v6 = Backend::Start(opts);
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback: " << v6.status();
  // Built without brackets, as a name record carries it. The lease reports this same form later,
  // because brackets are added only for the dial.
  const std::string addr = "::1:" + std::to_string((*v6)->port());

  auto lent = GetOneConn(pool_, addr);
  ASSERT_TRUE(lent.ok()) << lent.status();
  EXPECT_TRUE(callUpdate(lent->channel()).ok());
  EXPECT_TRUE(lent->Close().ok());
  auto direct = DialConn(addr);
  ASSERT_TRUE(direct.ok());
  EXPECT_TRUE(callUpdate(*direct).ok());

  registerNames(kHeartbeatNs, {addr});
  // A separate pool makes the heartbeat lend dial for itself instead of finding the connection
  // left idle above. TearDown does not know this pool, hence the reset at the end.
  GrpcCache hbs;
  auto hb = GetOneHbsConn(hbs);
  ASSERT_TRUE(hb.ok()) << hb.status();
  EXPECT_EQ(hb->addr(), addr);
  EXPECT_TRUE(callUpdate(hb->channel()).ok());
  EXPECT_TRUE(hb->Close().ok());
  ResetGrpcCacheForTest(hbs);
}

TEST(HashRingTest, Crc32MatchesKnownChecksums) {
  EXPECT_EQ(Crc32(""), 0u);
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);  // the standard check value
  EXPECT_EQ(Crc32("hello"), 0x3610a686u);
  EXPECT_EQ(Crc32("010.0.0.7:5000"), zlibCrc("010.0.0.7:5000"));
}

TEST(HashRingTest, OwnerFollowsTheRuleForManyKeys) {
  std::vector<std::string> members = {"10.0.0.7:5000", "10.0.0.8:5000", "10.0.0.9:5001"};
  HashRing ring;
  for (const auto& m : members) ring.Add(m);
  // Three members with 20 points each, and no two points sharing a hash.
  EXPECT_EQ(ring.points(), 60u);
  for (int i = 0; i < 500; ++i) {
    std::string key = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    auto got = ring.Get(key);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, modelOwner(members, key)) << key;
  }
}

TEST(HashRingTest, OwnerIsStableAndAnAddedMemberTakesOnlyKeysItNowOwns) {
  std::vector<std::string> abc = {"127.0.0.1:7001", "127.0.0.1:7002", "127.0.0.1:7003"};
  HashRing r1, r2, r4;
  for (const auto& m : abc) r1.Add(m);
  for (auto it = abc.rbegin(); it != abc.rend(); ++it) r2.Add(*it);  // other order, same owners
  for (const auto& m : abc) r4.Add(m);
  r4.Add("127.0.0.1:7004");
  int moved = 0;
  for (int i = 0; i < 1000; ++i) {
    std::string key = "10.2." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    std::string before = *r1.Get(key);
    EXPECT_EQ(*r1.Get(key), before);
    EXPECT_EQ(*r2.Get(key), before);
    std::string after = *r4.Get(key);
    // An extra member adds points and moves none, so a key changes owner only if a new point now
    // lies between its hash and its former point.
    if (after != before) {
      ++moved;
      EXPECT_EQ(after, "127.0.0.1:7004") << key << " moved between old members";
    }
  }
  EXPECT_GT(moved, 0);
  // An even split would move about 250 of the 1000 keys. The bound is loose because 20 points per
  // member divide the ring unevenly.
  EXPECT_LT(moved, 700);
}

TEST(HashRingTest, EmptyRingFails) {
  HashRing ring;
  auto got = ring.Get("127.0.0.1");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "empty circle");
}

TEST_F(GrpcPoolTest, HeartbeatLendGoesToTheRingOwnerOfThisHost) {
  auto b2 = Backend::Start();
  auto b3 = Backend::Start();
  ASSERT_TRUE(b2.ok() && b3.ok());
  std::vector<std::string> members = {backend_->addr(), (*b2)->addr(), (*b3)->addr()};
  registerNames(kHeartbeatNs, members);
  std::string owner = modelOwner(members, "127.0.0.9");

  // An idle connection to another member is not lent.
  std::string notOwner = members[0] == owner ? members[1] : members[0];
  mallocGrpcCache(pool_, notOwner);
  auto other = dialPooled(notOwner);
  ASSERT_TRUE(other.ok());
  RestoreConn(pool_, GrpcConn{*other, notOwner, 0, &pool_}, notOwner);

  for (int i = 0; i < 3; ++i) {
    auto lent = GetOneHbsConn(pool_);
    ASSERT_TRUE(lent.ok()) << lent.status();
    EXPECT_EQ(lent->addr(), owner);
    // The first round dials although another member has an idle connection; the next two reuse
    // what the first handed back. GetOneConn would have lent the idle one.
    EXPECT_EQ(lent->created(), i == 0);
    EXPECT_TRUE(callUpdate(lent->channel()).ok());
    EXPECT_TRUE(lent->Close().ok());
  }
  EXPECT_THAT(GetConnNums(pool_), UnorderedElementsAre(Pair(owner, 1), Pair(notOwner, 1)));
}

TEST_F(GrpcPoolTest, HeartbeatLendFailsWithoutRegisteredServers) {
  auto lent = GetOneHbsConn(pool_);
  EXPECT_FALSE(lent.ok());
  // The failed lend must not leave an empty entry behind.
  EXPECT_THAT(GetConnNums(pool_), IsEmpty());
}

}  // namespace
}  // namespace agent::transport
