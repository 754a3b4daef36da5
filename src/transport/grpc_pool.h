// Pools of idle gRPC client connections to the back-end servers, lent to one caller at a time:
// GGrpcCache for the transfer service and HbsGrpcCache for the heartbeat service, whose server is
// picked per host by a consistent-hash ring. An expiry task per pool closes the connections of
// servers that left the name service.
//
// Thread-safety: every function may be called from any task. A pool's map and lists are guarded
// by its reader-writer lock (exclusive for lending, handing back and clearing; shared for the
// views and the expiry scan); dialling, closing, state tests and calls happen outside it. A lent
// connection is owned by its ConnLease alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "src/common/tasks.h"
#include "src/core/log_repeat.h"

namespace agent::transport {

class GrpcCache;

// One connection: a plain record. While lent it sits inside a ConnLease, which hands it back.
struct GrpcConn {
  std::shared_ptr<grpc::Channel> C;  // the client connection; null once handed back or closed
  std::string addr;                  // "ip:port" it was dialled to
  int64_t timeStamp = 0;             // Unix seconds: made, then each hand-back
  GrpcCache* gCache = nullptr;       // the pool it belongs to; null for a per-call connection
};

// A pool: address text -> idle connections, lent from the front and handed back at the end so
// that the connections of one address are used in turn. An address may map to an empty list.
class GrpcCache {
 public:
  GrpcCache() = default;
  GrpcCache(const GrpcCache&) = delete;
  GrpcCache& operator=(const GrpcCache&) = delete;

  // A reader-writer lock: the views and the expiry scan read the map while others lend.
  mutable std::shared_mutex mu;
  std::map<std::string, std::deque<GrpcConn>> grpcCache ABSL_GUARDED_BY(mu);
  // The heartbeat pool: no server to pick (none registered, or the name service cannot say).
  // Logged when it sets in or changes; later lends fail with the error marked as logged.
  core::SteadyCondition noServer;
};

// The two process-wide pools (empty until used).
GrpcCache& GGrpcCache();
GrpcCache& HbsGrpcCache();

// A connection lent to one caller, who owns the lease alone until the connection is handed
// back. Handing back happens exactly once: when the lease is destroyed, or earlier through
// Close(), so no way out of a call can keep a connection from its pool. It does what the pool's
// hand-back must do: a connection that is unusable (TransientFailure or Shutdown) is closed, any
// other goes back to the end of its address's list, or is closed when that address was cleared
// meanwhile. A lease over a connection without a pool (dialled for one call) closes it.
// Move-only; a moved-from lease holds nothing. Not for use by two tasks at once.
class ConnLease {
 public:
  ConnLease() = default;  // holds nothing
  ConnLease(GrpcConn conn, bool created, std::string pooledAddr);
  ConnLease(ConnLease&& other) noexcept;
  // Hands back what this lease held before taking over `other`'s connection.
  ConnLease& operator=(ConnLease&& other) noexcept;
  ConnLease(const ConnLease&) = delete;
  ConnLease& operator=(const ConnLease&) = delete;
  ~ConnLease();

  // Hands the connection back now. OK when it went back to its pool or was closed cleanly;
  // otherwise the error of closing it, which is also logged. Closing a lease that holds nothing
  // (already handed back) is such an error.
  absl::Status Close();

  bool held() const { return conn_.C != nullptr; }
  // The connection; null when nothing is held. Whoever copies it must let go of the copy before
  // the hand-back, or the close reports that the connection is still in use.
  const std::shared_ptr<grpc::Channel>& channel() const { return conn_.C; }
  // The address the connection was dialled to.
  const std::string& addr() const { return conn_.addr; }
  // True when the lend dialled the connection.
  bool created() const { return created_; }
  // The pool address the connection came from; empty when it was dialled by the lend.
  const std::string& pooledAddr() const { return pooledAddr_; }

 private:
  GrpcConn conn_;
  bool created_ = false;
  std::string pooledAddr_;
};

// Lends a transfer connection: the first idle one of the first non-empty list in map order
// (whatever its address), else a new non-blocking, plaintext, proxy-free dial of `addr`. A taken
// connection in TransientFailure or Shutdown is closed and replaced by a dial. On error nothing
// is lent.
absl::StatusOr<ConnLease> GetOneConn(GrpcCache& pool, const std::string& addr);

// Lends a heartbeat connection to the server that the ring over "heartbeatns" assigns to this
// host's `ip` (only that address's idle connections are considered).
absl::StatusOr<ConnLease> GetOneHbsConn(GrpcCache& pool);

// Puts `conn` back at the end of `addr`'s list with a fresh timeStamp, or closes it when the pool
// has no entry for `addr`.
void RestoreConn(GrpcCache& pool, GrpcConn conn, const std::string& addr);

// Closes a connection that nobody else holds, leaving `conn.C` null. Fails when there is nothing
// to close (already closed) or when another holder (a copy, a stub, a call context) still keeps
// the connection: the library shuts a connection down only when its last holder lets go, so
// this reference is dropped but the connection stays open until then.
absl::Status closeConn(GrpcConn& conn);

// Adds an empty list for `addr` unless it has an entry.
void mallocGrpcCache(GrpcCache& pool, const std::string& addr);

// Removes the entries of `addrs` (in order) and closes their idle connections; addresses without
// an entry are skipped.
void ClearConn(GrpcCache& pool, const std::vector<std::string>& addrs);

// One tick of the expiry task: clears every pool address that the name service no longer lists
// under `shortName`. When the name service cannot be asked nothing is cleared.
void clearExpireConnsOnce(GrpcCache& pool, std::string_view shortName);

inline constexpr std::chrono::seconds kClearExpirePeriod{1800};

// Adds the expiry task of `pool` to `timer`: a tick every `period` (the first one `period` from
// now), on the worker pool, until the timer stops or the task is cancelled.
common::Timer::TaskId ClearExpireConns(common::Timer& timer, GrpcCache& pool, std::string shortName,
                                       std::chrono::milliseconds period = kClearExpirePeriod);

// Start-up step: empties both pools and adds their expiry tasks to `timer` ("transferns" for the
// transfer pool, "heartbeatns" for the heartbeat pool).
void StartGrpcPools(common::Timer& timer);

// All instances the name service lists under `shortName` as "ip:port" texts.
absl::StatusOr<std::set<std::string>> GetAllServiceAddr(std::string_view shortName);

// Idle connections per address (addresses with an empty list show 0).
std::map<std::string, int64_t> GetConnNums(const GrpcCache& pool);
// For every idle connection, in list order, its timeStamp as local "YYYY-mm-dd HH:MM:SS";
// addresses with an empty list are left out.
std::map<std::string, std::vector<std::string>> GetConnInfo(const GrpcCache& pool);

// Closes every idle connection and empties the pool (tests).
void ResetGrpcCacheForTest(GrpcCache& pool);

// --- dialling ---
// The gRPC target for the address text `addr` ("ip:port", as name-service records and the
// configuration give it): an IPv6 address is put in brackets ("::1:80" -> "[::1]:80"), since gRPC
// would read its last group as the port; anything else is the target as it is.
std::string DialTarget(std::string_view addr);

// A non-blocking plaintext dial that ignores the environment's proxy settings (pooled
// connections).
absl::StatusOr<std::shared_ptr<grpc::Channel>> dialPooled(const std::string& addr);
// A non-blocking plaintext dial that honours the environment's proxy settings (per-call
// connections).
absl::StatusOr<std::shared_ptr<grpc::Channel>> DialConn(const std::string& addr);
// False exactly when the connection is in TransientFailure or Shutdown.
bool connUsable(grpc::Channel& c);

// --- calls ---
// The deadline of a call: `timeoutSeconds` after `start` (the moment the connection was
// obtained). Zero or less gives a deadline already gone, so the call fails with the deadline
// error instead of racing the clock.
std::chrono::system_clock::time_point CallDeadline(std::chrono::system_clock::time_point start,
                                                   int64_t timeoutSeconds);
// The library's error text of a failed call (never empty).
std::string GrpcErrorText(const grpc::Status& st);
// A failed call as an error value with the same code and GrpcErrorText.
absl::Status FromGrpcStatus(const grpc::Status& st);

}  // namespace agent::transport
