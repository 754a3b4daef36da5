#include "src/transport/grpc_pool.h"

#include <time.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "src/common/clock.h"
#include "src/core/config.h"
#include "src/core/log.h"
#include "src/transport/hash_ring.h"
#include "src/transport/name_service.h"

namespace agent::transport {
namespace {

using core::ERRORF;
using core::INFOF;

// Dropping the last reference shuts the channel down; the library reports no error for it, so
// the close-error log lines of the callers never fire in practice but keep their place.
absl::Status closeConn(GrpcConn& conn) {
  conn.C.reset();
  return absl::OkStatus();
}

absl::StatusOr<std::shared_ptr<grpc::Channel>> dial(const std::string& addr, bool useProxy) {
  if (addr.empty()) return absl::InvalidArgumentError("dial: empty target address");
  grpc::ChannelArguments args;
  if (!useProxy) args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // Each connection keeps its own subchannel, so one connection's reconnect back-off never makes
  // a fresh connection to the same address wait out its deadline.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto ch = grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args);
  if (ch == nullptr) return absl::UnavailableError("dial " + addr + ": no channel");
  return ch;
}

// Steps 2 to 6 of a lend: checks a taken connection and dials when there is none to lend.
absl::StatusOr<LentConn> finishLend(GrpcCache& pool, std::optional<GrpcConn> taken,
                                    std::string pooledAddr, const std::string& addr) {
  if (taken.has_value()) {
    if (connUsable(*taken->C)) {
      LentConn out;
      out.conn = std::move(*taken);
      out.pooledAddr = std::move(pooledAddr);
      return out;
    }
    ERRORF("[grpc][GetOneConn] grpcConn from pool is not available, addr:%s\n", taken->addr);
    std::string gone = taken->addr;
    if (absl::Status st = closeConn(*taken); !st.ok()) {
      ERRORF("[grpc][GetOneConn] grpcConn close err:%s, addr:%s\n", st, gone);
    }
  }
  LentConn out;
  out.conn.addr = addr;
  out.conn.gCache = &pool;
  out.conn.timeStamp = common::NowUnix();
  auto ch = dialPooled(addr);
  if (!ch.ok()) {
    ERRORF("[grpc][GetOneConn] new grpc connection error:%s, addr:%s\n", ch.status(), addr);
    return ch.status();
  }
  out.conn.C = std::move(*ch);
  mallocGrpcCache(pool, addr);
  out.created = true;
  return out;
}

}  // namespace

void GrpcConn::Close() {
  if (C == nullptr) return;
  if (!connUsable(*C) || gCache == nullptr) {
    std::string a = addr;
    if (absl::Status st = closeConn(*this); !st.ok()) {
      ERRORF("[grpc][Close] grpcConn close err:%s, addr:%s\n", st, a);
    }
    return;
  }
  std::string a = addr;
  RestoreConn(*gCache, std::move(*this), a);
  C.reset();
}

GrpcCache& GGrpcCache() {
  static GrpcCache* pool = new GrpcCache();  // lives as long as the process
  return *pool;
}

GrpcCache& HbsGrpcCache() {
  static GrpcCache* pool = new GrpcCache();
  return *pool;
}

absl::StatusOr<std::shared_ptr<grpc::Channel>> dialPooled(const std::string& addr) {
  return dial(addr, /*useProxy=*/false);
}

absl::StatusOr<std::shared_ptr<grpc::Channel>> DialConn(const std::string& addr) {
  return dial(addr, /*useProxy=*/true);
}

bool connUsable(grpc::Channel& c) {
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
  return "rpc failed with code " + std::to_string(static_cast<int>(st.error_code()));
}

absl::Status FromGrpcStatus(const grpc::Status& st) {
  if (st.ok()) return absl::OkStatus();
  return absl::Status(static_cast<absl::StatusCode>(st.error_code()), GrpcErrorText(st));
}

absl::StatusOr<LentConn> GetOneConn(GrpcCache& pool, const std::string& addr) {
  std::optional<GrpcConn> taken;
  std::string pooledAddr;
  {
    std::unique_lock lock(pool.mu);
    for (auto& [a, list] : pool.grpcCache) {
      if (list.empty()) continue;
      taken.emplace(std::move(list.front()));
      list.pop_front();
      pooledAddr = a;
      break;
    }
  }
  return finishLend(pool, std::move(taken), std::move(pooledAddr), addr);
}

absl::StatusOr<LentConn> GetOneHbsConn(GrpcCache& pool) {
  auto addrs = GetAllServiceAddr(kHeartbeatNs);
  if (!addrs.ok()) {
    ERRORF("[grpc][GetOneHbsConn] get service addr failed, error:%s\n", addrs.status());
    return addrs.status();
  }
  HashRing ring;
  for (const auto& a : *addrs) ring.Add(a);
  auto chosen = ring.Get(core::Config()->ip);
  if (!chosen.ok()) {
    ERRORF("[grpc][GetOneHbsConn] get hbs addr from hash ring failed: %s\n", chosen.status());
    return chosen.status();
  }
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
  {
    std::unique_lock lock(pool.mu);
    auto it = pool.grpcCache.find(addr);
    if (it != pool.grpcCache.end()) {
      conn.timeStamp = common::NowUnix();
      conn.gCache = &pool;
      it->second.push_back(std::move(conn));
      return;
    }
  }
  if (absl::Status st = closeConn(conn); !st.ok()) {
    ERRORF("[grpc][RestoreConn] grpcConn close err:%s, addr:%s\n", st, addr);
  }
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
  if (!live.ok()) {
    ERRORF("[ClearExpireConns] get all transfer addrs failed: %s\n", live.status());
    return;
  }
  std::vector<std::string> expired;
  {
    std::shared_lock lock(pool.mu);
    for (const auto& [addr, list] : pool.grpcCache) {
      if (!live->contains(addr)) expired.push_back(addr);
    }
  }
  if (expired.empty()) return;
  std::string text = "[";
  for (size_t i = 0; i < expired.size(); ++i) {
    if (i > 0) text += ' ';
    text += expired[i];
  }
  text += ']';
  INFOF("[grpc][ClearExpireConns] expire transfer nodes: %v\n", text);
  ClearConn(pool, expired);
}

void ClearExpireConns(GrpcCache& pool, std::string shortName, std::stop_token stop,
                      std::chrono::milliseconds period) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + period;
  while (true) {
    {
      std::unique_lock lock(mu);
      cv.wait_until(lock, stop, next, [] { return false; });
      if (stop.stop_requested()) return;
    }
    next += period;
    clearExpireConnsOnce(pool, shortName);
  }
}

std::vector<std::jthread> StartGrpcPools() {
  ResetGrpcCacheForTest(GGrpcCache());
  ResetGrpcCacheForTest(HbsGrpcCache());
  std::vector<std::jthread> tasks;
  tasks.emplace_back([](std::stop_token st) { ClearExpireConns(GGrpcCache(), kTransferNs, st); });
  tasks.emplace_back([](std::stop_token st) { ClearExpireConns(HbsGrpcCache(), kHeartbeatNs, st); });
  return tasks;
}

absl::StatusOr<std::set<std::string>> GetAllServiceAddr(std::string_view shortName) {
  auto batch = GetNameBatch(shortName);
  if (!batch.ok()) return batch.status();
  std::set<std::string> out;
  for (const auto& n : *batch) out.insert(n.ip() + ":" + std::to_string(n.port()));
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
    if (list.empty()) continue;
    auto& texts = out[addr];
    for (const auto& conn : list) {
      time_t t = static_cast<time_t>(conn.timeStamp);
      struct tm tm {};
      localtime_r(&t, &tm);
      char buf[32];
      strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
      texts.emplace_back(buf);
    }
  }
  return out;
}

void ResetGrpcCacheForTest(GrpcCache& pool) {
  std::map<std::string, std::deque<GrpcConn>> old;
  {
    std::unique_lock lock(pool.mu);
    old.swap(pool.grpcCache);
  }
  // Channels are released here, outside the lock.
}

}  // namespace agent::transport
