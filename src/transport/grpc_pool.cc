/*
 * Lends gRPC channels out of address-keyed lists and takes them back when the lease ends. A lend
 * pops an idle connection under the pool's lock, then finishLend tests it outside the lock and
 * dials if there is nothing usable. The map entry of an address decides the fate of a returning
 * connection: present, it is queued again; erased by ClearConn, it is closed. The expiry task
 * relies on this to retire servers whose connections are still lent out.
 */
#include "src/transport/grpc_pool.h"

#include <arpa/inet.h>
#include <time.h>

#include <mutex>
#include <optional>
#include <utility>

#include <grpcpp/create_channel.h>

#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"

#include "absl/strings/str_cat.h"
#include "src/common/clock.h"
#include "src/common/local_time.h"
#include "src/core/config.h"
#include "src/core/log.h"
#include "src/transport/hash_ring.h"
#include "src/transport/name_service.h"

namespace agent::transport {
namespace {

using core::ERRORF;
using core::INFOF;

absl::StatusOr<std::shared_ptr<grpc::Channel>> dial(const std::string& addr, bool useProxy) {
  if (addr.empty()) return absl::InvalidArgumentError("dial: empty target address");
  grpc::ChannelArguments args;
  // gRPC reads the proxy environment variables by default, so the pooled dial has to switch that
  // off.
  if (!useProxy) args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // Each connection keeps its own subchannel, so one connection's reconnect back-off never makes
  // a fresh connection to the same address wait out its deadline.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto ch = grpc::CreateCustomChannel(DialTarget(addr), grpc::InsecureChannelCredentials(), args);
  if (ch == nullptr) return absl::UnavailableError(absl::StrCat("dial ", addr, ": no channel"));
  return ch;
}

// The common end of both lends: checks a taken connection and dials when there is none to lend.
absl::StatusOr<ConnLease> finishLend(GrpcCache& pool, std::optional<GrpcConn> taken,
                                     std::string pooledAddr, const std::string& addr) {
  // One pooled connection is tried per lend; if it is unusable the next step is a dial, not
  // another look in the pool.
  if (taken.has_value()) {
    if (connUsable(*taken->C)) {
      return ConnLease(std::move(*taken), /*created=*/false, std::move(pooledAddr));
    }
    ERRORF("[grpc][GetOneConn] grpcConn from pool is not available, addr:%s\n", taken->addr);
    std::string gone = taken->addr;
    if (absl::Status st = closeConn(*taken); !st.ok()) {
      ERRORF("[grpc][GetOneConn] grpcConn close err:%s, addr:%s\n", st, gone);
    }
  }
  // Setting gCache here is what makes the lease return this connection to the pool; with null it
  // would be closed after one use.
  GrpcConn conn{nullptr, addr, common::NowUnix(), &pool};
  auto ch = dialPooled(addr);
  if (!ch.ok()) {
    ERRORF("[grpc][GetOneConn] new grpc connection error:%s, addr:%s\n", ch.status(), addr);
    return ch.status();
  }
  conn.C = *std::move(ch);
  // The entry must exist before the lease ends, or the hand-back would find no list and close the
  // new connection. It is made after the dial succeeded, so a failed dial leaves no empty entry.
  mallocGrpcCache(pool, addr);
  return ConnLease(std::move(conn), /*created=*/true, "");
}

// RestoreConn that also reports the close error (already logged) when the connection was closed.
absl::Status restoreConn(GrpcCache& pool, GrpcConn conn, const std::string& addr) {
  {
    std::unique_lock lock(pool.mu);
    // A lookup that never inserts: creating the entry here would bring back an address that was
    // cleared while the connection was lent.
    auto it = pool.grpcCache.find(addr);
    if (it != pool.grpcCache.end()) {
      conn.timeStamp = common::NowUnix();
      conn.gCache = &pool;
      it->second.push_back(std::move(conn));
      return absl::OkStatus();
    }
  }
  absl::Status st = closeConn(conn);
  if (!st.ok()) ERRORF("[grpc][RestoreConn] grpcConn close err:%s, addr:%s\n", st, addr);
  return st;
}

}  // namespace

absl::Status closeConn(GrpcConn& conn) {
  if (conn.C == nullptr) {
    return absl::FailedPreconditionError(absl::StrCat("close ", conn.addr, ": already closed"));
  }
  // A snapshot: when another holder lets go at this moment the connection still closes, only
  // later than reported.
  const long others = conn.C.use_count() - 1;
  // The reference is dropped before the result is decided, so `conn.C` is null on the error path
  // too. With a use count of 3, the error names 2 other holders.
  conn.C.reset();
  if (others > 0) {
    return absl::FailedPreconditionError(
        absl::StrCat("close ", conn.addr, ": still in use by ", others, " other holder(s)"));
  }
  return absl::OkStatus();
}

ConnLease::ConnLease(GrpcConn conn, bool created, std::string pooledAddr)
    : conn_(std::move(conn)), created_(created), pooledAddr_(std::move(pooledAddr)) {}

ConnLease::ConnLease(ConnLease&& other) noexcept
    : conn_(std::move(other.conn_)),
      created_(other.created_),
      pooledAddr_(std::move(other.pooledAddr_)) {
  other.conn_.C.reset();
}

ConnLease& ConnLease::operator=(ConnLease&& other) noexcept {
  if (this != &other) {
    // The old connection goes back first, since overwriting conn_ would drop it without returning
    // it to its pool. The self-check keeps a self-assignment from handing back the connection and
    // leaving the lease empty.
    if (held()) (void)Close();
    conn_ = std::move(other.conn_);
    other.conn_.C.reset();
    created_ = other.created_;
    pooledAddr_ = std::move(other.pooledAddr_);
  }
  return *this;
}

ConnLease::~ConnLease() {
  if (held()) (void)Close();
}

absl::Status ConnLease::Close() {
  if (held() && connUsable(*conn_.C) && conn_.gCache != nullptr) {
    // Emptied before the hand-back, so held() is already false and the destructor will not return
    // the connection a second time.
    GrpcConn conn = std::move(conn_);
    conn_.C.reset();
    conn_.addr = conn.addr;  // kept for the error of a second hand-back
    // The address is passed from conn_, because conn's own string may already have been moved out
    // when the argument is read. The pool pointer is a raw pointer, which a move merely copies, so
    // reading it from conn works in either evaluation order.
    return restoreConn(*conn.gCache, std::move(conn), conn_.addr);
  }
  // Reached with an unusable connection, one without a pool, or nothing held; closeConn turns the
  // last case into the "already closed" error.
  absl::Status st = closeConn(conn_);
  if (!st.ok()) ERRORF("[grpc][Close] grpcConn close err:%s, addr:%s\n", st, conn_.addr);
  return st;
}

GrpcCache& GGrpcCache() {
  static GrpcCache* pool = new GrpcCache();  // lives as long as the process
  return *pool;
}

GrpcCache& HbsGrpcCache() {
  static GrpcCache* pool = new GrpcCache();
  return *pool;
}

std::string DialTarget(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::string(addr);
  std::string host(addr.substr(0, colon));
  // A zone ("fe80::1%eth0") is not part of the address text inet_pton reads.
  std::string bare = host.substr(0, host.find('%'));
  in6_addr parsed;
  if (::inet_pton(AF_INET6, bare.c_str(), &parsed) != 1) return std::string(addr);
  return "[" + host + "]" + std::string(addr.substr(colon));
}

absl::StatusOr<std::shared_ptr<grpc::Channel>> dialPooled(const std::string& addr) {
  return dial(addr, /*useProxy=*/false);
}

absl::StatusOr<std::shared_ptr<grpc::Channel>> DialConn(const std::string& addr) {
  return dial(addr, /*useProxy=*/true);
}

bool connUsable(grpc::Channel& c) {
  // Reads the state without starting a connection attempt. Idle and Connecting count as usable, as
  // a channel that has carried no call yet is normally Idle and connects on its first one.
  grpc_connectivity_state s = c.GetState(/*try_to_connect=*/false);
  return s != GRPC_CHANNEL_TRANSIENT_FAILURE && s != GRPC_CHANNEL_SHUTDOWN;
}

std::chrono::system_clock::time_point CallDeadline(std::chrono::system_clock::time_point start,
                                                   int64_t timeoutSeconds) {
  if (timeoutSeconds <= 0) return start - std::chrono::seconds(1);
  return start + std::chrono::seconds(timeoutSeconds);
}

std::string GrpcErrorText(const grpc::Status& st) {
  if (!st.error_message().empty()) return st.error_message();
  return absl::StrCat("rpc failed with code ", static_cast<int>(st.error_code()));
}

absl::Status FromGrpcStatus(const grpc::Status& st) {
  if (st.ok()) return absl::OkStatus();
  // The cast works because both libraries number their codes alike, for example 4 for a passed
  // deadline and 14 for unavailable.
  return absl::Status(static_cast<absl::StatusCode>(st.error_code()), GrpcErrorText(st));
}

absl::StatusOr<ConnLease> GetOneConn(GrpcCache& pool, const std::string& addr) {
  std::optional<GrpcConn> taken;
  std::string pooledAddr;
  {
    std::unique_lock lock(pool.mu);
    for (auto& [a, list] : pool.grpcCache) {
      if (list.empty()) continue;
      taken.emplace(std::move(list.front()));
      list.pop_front();
      // Copied while the lock is held, since the map key may be erased as soon as it is released.
      pooledAddr = a;
      break;
    }
  }
  // Called after the lock is released: finishLend may lock the same mutex through mallocGrpcCache,
  // and the mutex is not recursive. The connection may belong to an address other than `addr`; it
  // still returns to its own list, because the lease hands back by the connection's address.
  return finishLend(pool, std::move(taken), std::move(pooledAddr), addr);
}

absl::StatusOr<ConnLease> GetOneHbsConn(GrpcCache& pool) {
  auto addrs = GetAllServiceAddr(kHeartbeatNs);
  if (!addrs.ok()) {
    if (!pool.noServer.Begins(addrs.status().message())) {
      return core::MarkConditionLogged(addrs.status());
    }
    ERRORF("[grpc][GetOneHbsConn] get service addr failed, error:%s\n", addrs.status());
    return addrs.status();
  }
  // Built anew from the current server list on each lend, so a server that joins or leaves counts
  // from the next lend on.
  HashRing ring;
  for (const auto& a : *addrs) ring.Add(a);
  auto chosen = ring.Get(core::Config()->ip);
  if (!chosen.ok()) {
    if (!pool.noServer.Begins(chosen.status().message())) {
      return core::MarkConditionLogged(chosen.status());
    }
    ERRORF("[grpc][GetOneHbsConn] get hbs addr from hash ring failed: %s\n", chosen.status());
    return chosen.status();
  }
  // A server was found, so the condition ends here and a later failure is logged again even if its
  // text is the same.
  pool.noServer.Clear();
  std::optional<GrpcConn> taken;
  {
    std::unique_lock lock(pool.mu);
    auto it = pool.grpcCache.find(*chosen);
    if (it != pool.grpcCache.end() && !it->second.empty()) {
      taken.emplace(std::move(it->second.front()));
      it->second.pop_front();
    }
  }
  std::string pooledAddr = taken.has_value() ? *chosen : std::string();
  return finishLend(pool, std::move(taken), std::move(pooledAddr), *chosen);
}

void RestoreConn(GrpcCache& pool, GrpcConn conn, const std::string& addr) {
  (void)restoreConn(pool, std::move(conn), addr);
}

void mallocGrpcCache(GrpcCache& pool, const std::string& addr) {
  std::unique_lock lock(pool.mu);
  pool.grpcCache.try_emplace(addr);
}

void ClearConn(GrpcCache& pool, const std::vector<std::string>& addrs) {
  for (const auto& addr : addrs) {
    std::deque<GrpcConn> list;
    {
      std::unique_lock lock(pool.mu);
      auto it = pool.grpcCache.find(addr);
      if (it == pool.grpcCache.end()) continue;
      // The list is taken out and its entry erased in one locked step, so no lend can pick a
      // connection that is about to be closed. The closing itself then runs without holding up
      // other users of the pool.
      list = std::move(it->second);
      pool.grpcCache.erase(it);
    }
    for (auto& conn : list) {
      if (absl::Status st = closeConn(conn); !st.ok()) {
        ERRORF("[grpc][ClearConn] grpcConn close err:%s, addr:%s\n", st, addr);
      }
    }
  }
}

void clearExpireConnsOnce(GrpcCache& pool, std::string_view shortName) {
  auto live = GetAllServiceAddr(shortName);
  // Without this return an unanswered query would look like an empty server list, and every pooled
  // address would be cleared.
  if (!live.ok()) {
    ERRORF("[ClearExpireConns] get all transfer addrs failed: %s\n", live.status());
    return;
  }
  std::vector<std::string> expired;
  {
    // The scan just collects addresses; ClearConn needs the exclusive lock, so the shared one has
    // to be released first.
    std::shared_lock lock(pool.mu);
    for (const auto& [addr, list] : pool.grpcCache) {
      if (!live->contains(addr)) expired.push_back(addr);
    }
  }
  if (expired.empty()) return;
  INFOF("[grpc][ClearExpireConns] expire transfer nodes: %v\n",
        absl::StrCat("[", absl::StrJoin(expired, " "), "]"));
  ClearConn(pool, expired);
}

common::Timer::TaskId ClearExpireConns(common::Timer& timer, GrpcCache& pool, std::string shortName,
                                       std::chrono::milliseconds period) {
  // The task keeps a reference to the pool, which must therefore outlive it, but its own copy of
  // shortName.
  return timer.Every(
      "pool expiry " + shortName, period, period,
      [&pool, shortName](std::stop_token) { clearExpireConnsOnce(pool, shortName); },
      common::Timer::kOnWorker);
}

void StartGrpcPools(common::Timer& timer) {
  ResetGrpcCacheForTest(GGrpcCache());
  ResetGrpcCacheForTest(HbsGrpcCache());
  ClearExpireConns(timer, GGrpcCache(), kTransferNs);
  ClearExpireConns(timer, HbsGrpcCache(), kHeartbeatNs);
}

absl::StatusOr<std::set<std::string>> GetAllServiceAddr(std::string_view shortName) {
  auto batch = GetNameBatch(shortName);
  if (!batch.ok()) return batch.status();
  std::set<std::string> out;
  // The text must match the pool's keys exactly, as the expiry scan compares strings. IPv6 stays
  // unbracketed here ("::1:80"); DialTarget adds the brackets when dialling.
  for (const auto& n : *batch) out.insert(absl::StrCat(n.ip(), ":", n.port()));
  return out;
}

std::map<std::string, int64_t> GetConnNums(const GrpcCache& pool) {
  std::map<std::string, int64_t> out;
  std::shared_lock lock(pool.mu);
  for (const auto& [addr, list] : pool.grpcCache) out[addr] = static_cast<int64_t>(list.size());
  return out;
}

std::map<std::string, std::vector<std::string>> GetConnInfo(const GrpcCache& pool) {
  std::map<std::string, std::vector<std::string>> out;
  std::shared_lock lock(pool.mu);
  for (const auto& [addr, list] : pool.grpcCache) {
    // Tested before out[addr], which would otherwise create an entry for the empty list.
    if (list.empty()) continue;
    auto& texts = out[addr];
    for (const auto& conn : list) {
      texts.push_back(common::FormatLocalTime(
          common::TimePoint(std::chrono::seconds(conn.timeStamp)), "%Y-%m-%d %H:%M:%S"));
    }
  }
  return out;
}

void ResetGrpcCacheForTest(GrpcCache& pool) {
  std::map<std::string, std::deque<GrpcConn>> old;
  {
    std::unique_lock lock(pool.mu);
    // With the entries gone, a connection lent at this moment is closed at its hand-back unless a
    // new dial has added its address again.
    old.swap(pool.grpcCache);
  }
  pool.noServer.Clear();
  // Channels are released here, outside the lock.
}

}  // namespace agent::transport
