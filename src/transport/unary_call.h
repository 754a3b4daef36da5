// One unary gRPC call of the agent, from finding its server to counting the answer. Every call
// the agent makes to the transfer and heartbeat services runs through UnaryCall, which does the
// steps they share in one order: resolve the instance, obtain a connection (lent from a pool or
// dialled for this call), stamp the request, set the deadline, invoke, log, hand the connection
// back on every way out, and count. The caller supplies what differs: where the connection comes
// from, its log lines and levels, its counters and how it fills its request.
// Thread-safety: calls may run at once on any tasks; they share only the pools, the name cache,
// the log and the atomic counters that their callers name.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "src/common/uuid.h"
#include "src/core/log.h"
#include "src/transport/grpc_pool.h"

namespace agent::transport {

// How a call finds the instance it talks to, anew on every call.
struct InstanceResolver {
  // Used unchanged when not empty; the name service is then not asked.
  std::string configured{};
  std::string_view shortName{};  // otherwise a random instance the name service lists under it
  std::string_view errorText{};  // the call's error (Unavailable) when neither gives an address
  std::string_view logLine{};    // written at ERROR, print-style, before that error is returned
};

// The instance's "ip:port", or the resolver's error after its log line.
absl::StatusOr<std::string> ResolveInstance(const InstanceResolver& resolver);

// Where a call's connection comes from.
enum class ConnSource {
  kPooled,      // GetOneConn(pool, resolved address); shown as the pool address it came from
  kRingPooled,  // GetOneHbsConn(pool): the hash ring picks the server, nothing is resolved
  kDialled,     // DialConn(resolved address): this call's own, closed when the call ends
};

// One log line with two operands (an address, then a text), written only when its level is
// enabled; the text is made only then. An empty format writes nothing.
struct CallLogLine {
  int level = core::kLevelInfo;
  std::string_view format{};
};

// The parts of a call that do not depend on its message types.
struct CallPlan {
  ConnSource source = ConnSource::kDialled;
  GrpcCache* pool = nullptr;    // kPooled and kRingPooled
  InstanceResolver resolver{};  // kPooled and kDialled
  // Written at ERROR when no connection can be had, with the resolved address and the error
  // text (kRingPooled, which resolves nothing: with the error text alone).
  std::string_view connectFailed{};
  // Counts a connection made for this call: dialled by the lend or, for kDialled, the call's own
  // (a creation counter and its gauge).
  int64_t (*countCreated)() = nullptr;
  // The deadline, counted from the moment the connection was obtained (CallDeadline).
  int64_t timeoutSeconds = 0;
  // False: the request gets a new session UUID. True: only when it has none.
  bool keepSession = false;
  CallLogLine request{};          // the address and the request's log form, before the call
  std::string_view callFailed{};  // ERROR: the address and the call's error text
  CallLogLine response{};         // the address and the answer's log form, after a success
  // On success `successAdd` is added to `success`, and an answer that reports a latency sets
  // `latency` and raises `maxLatency`. Null counters are left out.
  std::atomic<int64_t>* success = nullptr;
  int64_t successAdd = 0;
  std::atomic<int64_t>* latency = nullptr;
  std::atomic<int64_t>* maxLatency = nullptr;
  // Counts a call that was sent and ended at its deadline without an answer (a deadline above 0):
  // the service may have taken the request all the same.
  std::atomic<int64_t>* deadlineExceeded = nullptr;
};

// The typed parts of a call.
template <typename Req, typename Resp>
struct CallHooks {
  // Fills the request once the connection is obtained and the session is stamped. An error ends
  // the call before anything is sent; the hook writes its own log line.
  std::function<absl::Status(Req&)> prepare{};
  std::function<std::string(const Req&)> requestText{};
  std::function<std::string(const Resp&)> responseText{};
};

// The step at which a call ended; kDone for a call that was answered.
enum class CallStage { kResolve, kConnect, kPrepare, kCall, kDone };

struct CallResult {
  absl::Status status;  // OK exactly when `stage` is kDone
  CallStage stage = CallStage::kResolve;
  std::string addr;  // the address shown in the log lines; empty before kPrepare
};

namespace unary_internal {

// The typed steps of one call, erased so that one runner serves every message type.
struct Steps {
  absl::FunctionRef<absl::Status()> prepare;
  absl::FunctionRef<std::string()> requestText;
  // Makes the stub and the call; the stub is gone when it returns.
  absl::FunctionRef<grpc::Status(grpc::ClientContext&, const std::shared_ptr<grpc::Channel>&)>
      invoke;
  absl::FunctionRef<std::string()> responseText;
  absl::FunctionRef<std::optional<int64_t>()> latency;
};

CallResult Run(const CallPlan& plan, const Steps& steps);

}  // namespace unary_internal

// Runs one call of `method` (for example &orbis3::Transfer::Stub::Update) with `req`, leaving
// the answer in `resp`. `req` stays the caller's; the call stamps its session and lets
// `hooks.prepare` fill the rest. Failures are logged as the plan says and returned; nothing is
// retried. The connection is handed back (pooled) or closed (dialled) on every way out.
template <typename Stub, typename Req, typename Resp>
CallResult UnaryCall(const CallPlan& plan, const CallHooks<Req, Resp>& hooks,
                     grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                     Req& req, Resp& resp) {
  auto prepare = [&]() -> absl::Status {
    if (!plan.keepSession || req.sessionid().empty()) req.set_sessionid(common::NewUUID());
    return hooks.prepare ? hooks.prepare(req) : absl::OkStatus();
  };
  auto requestText = [&] { return hooks.requestText ? hooks.requestText(req) : std::string(); };
  auto invoke = [&](grpc::ClientContext& ctx, const std::shared_ptr<grpc::Channel>& ch) {
    Stub stub(ch);
    return (stub.*method)(&ctx, req, &resp);
  };
  auto responseText = [&] { return hooks.responseText ? hooks.responseText(resp) : std::string(); };
  auto latency = [&]() -> std::optional<int64_t> {
    if constexpr (requires { resp.latency(); }) {
      return static_cast<int64_t>(resp.latency());
    } else {
      return std::nullopt;
    }
  };
  return unary_internal::Run(plan, {prepare, requestText, invoke, responseText, latency});
}

}  // namespace agent::transport
