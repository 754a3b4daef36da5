#include "src/transport/unary_call.h"

#include <chrono>
#include <utility>

#include "absl/strings/str_cat.h"
#include "src/common/clock.h"
#include "src/common/log_quote.h"
#include "src/core/transfer_stats.h"
#include "src/transport/name_service.h"

namespace agent::transport {
namespace {

// Requests carry samples from outside (plugin output, uploads) and answers are the server's, so
// both are quoted: no message makes a long line or puts raw bytes into the log.
void logLine(const CallLogLine& line, std::string_view addr,
             absl::FunctionRef<std::string()> text) {
  if (line.format.empty() || !core::LogEnabled(line.level)) return;
  core::LogMessage(line.level,
                   core::log_internal::Sprintf(line.format, addr, common::QuoteForLog(text())));
}

// The connection of one call and the address its log lines show.
struct CallConn {
  ConnLease lease;
  std::string shown;
};

absl::StatusOr<CallConn> obtain(const CallPlan& plan, const std::string& resolved) {
  switch (plan.source) {
    case ConnSource::kPooled: {
      auto lease = GetOneConn(*plan.pool, resolved);
      if (!lease.ok()) {
        core::ERRORF(plan.connectFailed, resolved, lease.status());
        return lease.status();
      }
      std::string shown = lease->pooledAddr().empty() ? resolved : lease->pooledAddr();
      return CallConn{*std::move(lease), std::move(shown)};
    }
    case ConnSource::kRingPooled: {
      auto lease = GetOneHbsConn(*plan.pool);
      if (!lease.ok()) {
        if (!core::IsConditionLogged(lease.status())) {
          core::ERRORF(plan.connectFailed, lease.status());
        }
        return lease.status();
      }
      std::string shown = lease->addr();
      return CallConn{*std::move(lease), std::move(shown)};
    }
    case ConnSource::kDialled:
      break;
  }
  auto ch = DialConn(resolved);
  if (!ch.ok()) {
    core::ERRORF(plan.connectFailed, resolved, ch.status());
    return ch.status();
  }
  // Without a pool the lease closes the connection at the end of the call.
  GrpcConn conn{*std::move(ch), resolved, common::NowUnix(), nullptr};
  return CallConn{ConnLease(std::move(conn), /*created=*/true, ""), resolved};
}

}  // namespace

absl::StatusOr<std::string> ResolveInstance(const InstanceResolver& resolver) {
  if (!resolver.configured.empty()) return resolver.configured;
  if (auto inst = GetInstance(resolver.shortName); inst.has_value()) {
    return absl::StrCat(inst->first, ":", inst->second);
  }
  core::ERROR(resolver.logLine);
  return absl::UnavailableError(std::string(resolver.errorText));
}

namespace unary_internal {

CallResult Run(const CallPlan& plan, const Steps& steps) {
  CallResult out;
  std::string resolved;
  if (plan.source != ConnSource::kRingPooled) {
    auto addr = ResolveInstance(plan.resolver);
    if (!addr.ok()) {
      out.status = addr.status();
      return out;
    }
    resolved = *std::move(addr);
  }

  out.stage = CallStage::kConnect;
  auto conn = obtain(plan, resolved);
  if (!conn.ok()) {
    out.status = conn.status();
    return out;
  }
  // From here the lease hands the connection back on every way out.
  auto start = std::chrono::system_clock::now();
  out.addr = conn->shown;
  if (conn->lease.created() && plan.countCreated != nullptr) plan.countCreated();

  out.stage = CallStage::kPrepare;
  if (absl::Status st = steps.prepare(); !st.ok()) {
    out.status = std::move(st);
    return out;
  }
  logLine(plan.request, out.addr, steps.requestText);

  out.stage = CallStage::kCall;
  grpc::Status st;
  {
    // The context and the stub hold the connection too; both are gone before the hand-back.
    grpc::ClientContext ctx;
    ctx.set_deadline(CallDeadline(start, plan.timeoutSeconds));
    st = steps.invoke(ctx, conn->lease.channel());
  }
  if (!st.ok()) {
    if (st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED && plan.timeoutSeconds > 0 &&
        plan.deadlineExceeded != nullptr) {
      plan.deadlineExceeded->fetch_add(1);
    }
    core::ERRORF(plan.callFailed, out.addr, common::QuoteForLog(GrpcErrorText(st)));
    out.status = FromGrpcStatus(st);
    return out;
  }

  out.stage = CallStage::kDone;
  if (plan.success != nullptr) plan.success->fetch_add(plan.successAdd);
  if (std::optional<int64_t> latency = steps.latency(); latency.has_value()) {
    if (plan.latency != nullptr) plan.latency->store(*latency);
    if (plan.maxLatency != nullptr) core::RaiseMax(*plan.maxLatency, *latency);
  }
  logLine(plan.response, out.addr, steps.responseText);
  return out;
}

}  // namespace unary_internal
}  // namespace agent::transport
