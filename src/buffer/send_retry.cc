/*
 * Runs a batch through a bounded attempt loop that both overloads share. Each overload wraps its
 * transport call in a callback, and the loop maps the route to a set of counters, does the pausing
 * and stops at the first OK status. The loop keeps no state between batches; what outlasts a call
 * is in the process-wide counters and the delivery notes.
 */
#include "src/buffer/send_retry.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "absl/status/status.h"
#include "src/buffer/delivery_notes.h"
#include "src/core/buffer_stats.h"
#include "src/core/log.h"
#include "src/core/transfer_stats.h"
#include "src/transport/transfer_client.h"

namespace agent::buffer {
namespace {

// Also sizes the bounds table: raised to 4 without a new entry, the last retry would get a bound
// of 0.
constexpr int kAttempts = 3;
// Bounds of the pause before the first and the second retry, in pause seconds.
constexpr int64_t kRetryPauseBound[kAttempts] = {0, 5, 30};

bool isGray(SendRoute r) { return r == SendRoute::kBatchGray || r == SendRoute::kRefillGray; }
bool isRefill(SendRoute r) {
  return r == SendRoute::kRefill || r == SendRoute::kRefillGray || r == SendRoute::kRefillString;
}

void logFailure(SendRoute route, int attempt) {
  switch (route) {
    case SendRoute::kBatch:
      core::ERROR("[cache][sendData] ReceiveData\xEF\xBC\x8C sender to transfer failed, retry ",
                  attempt);
      break;
    case SendRoute::kBatchGray:
      core::ERROR("[grpc][sendData] sender to transfer gray failed, retry ", attempt);
      break;
    case SendRoute::kRefill:
      core::ERRORF("[cache][sendData] Filled point sender to transfer failed, retry %d (%s)",
                   attempt, "");
      break;
    case SendRoute::kRefillGray:
      core::ERRORF("[cache][sendData] Filled point sender to transfer failed, retry %d (%s)",
                   attempt, "gray");
      break;
    case SendRoute::kBatchString:
      core::ERROR("[cache][sendData] string values sender to transfer failed, retry ", attempt);
      break;
    case SendRoute::kRefillString:
      core::ERRORF("[cache][sendData] Filled point sender to transfer failed, retry %d (%s)",
                   attempt, "string");
      break;
  }
}

// The attempts of one batch over `route`; `attempt` makes the call of the given try number.
bool withRetries(SendRoute route, const Pauses& pauses,
                 const std::function<absl::Status(int)>& attempt) {
  const bool gray = isGray(route);
  const bool refill = isRefill(route);
  // Text routes are not gray, so they share the main service's counters.
  std::atomic<int64_t>& retries = gray ? core::TransferGrayRetryNum : core::TransferRetryNum;
  std::atomic<int64_t>& failed = gray ? core::FailedCountGray : core::FailedCount;
  std::atomic<int64_t>& delivered = gray ? core::SuccessCountGray : core::SuccessCount;
  for (int n = 0; n < kAttempts; ++n) {
    if (n > 0) {
      retries.fetch_add(1);
      pauses.Seconds(kRetryPauseBound[n]);
    }
    // Checked after the pause, so a stop that arrives during it prevents the next call. A refill
    // already stopped on entry makes no call at all.
    if (refill && pauses.stopped()) return false;
    if (attempt(n).ok()) {
      if (!refill) delivered.fetch_add(1);
      NoteSendOk(gray);
      return true;
    }
    if (!refill) failed.fetch_add(1);
    NoteSendFailed(gray);
    // The logged number counts from 0. A kBatch batch that fails throughout logs 0, 1 and 2, adds
    // 3 to FailedCount and 2 to TransferRetryNum; on kRefill only the latter moves.
    logFailure(route, n);
  }
  return false;
}

}  // namespace

// The overload, not the route, decides against StringUpdate: a text route passed here would still
// go to Update.
bool SendWithRetries(std::span<MetricValuePtr> batch, SendRoute route, const Pauses& pauses) {
  const bool gray = isGray(route);
  return withRetries(route, pauses, [&](int attempt) {
    return gray ? transport::UpdateGary(batch) : transport::Update(batch, attempt);
  });
}

bool SendWithRetries(std::span<const StringValue> batch, SendRoute route, const Pauses& pauses) {
  // Nothing to say: the end of a replayed file may leave an empty rest.
  if (batch.empty()) return true;
  return withRetries(route, pauses, [&](int) {
    return transport::StringUpdate(std::vector<StringValue>(batch.begin(), batch.end()));
  });
}

}  // namespace agent::buffer
