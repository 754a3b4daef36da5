#include "src/buffer/send_retry.h"

#include <atomic>
#include <cstdint>

#include "absl/status/status.h"
#include "src/buffer/delivery_notes.h"
#include "src/core/buffer_stats.h"
#include "src/core/log.h"
#include "src/core/transfer_stats.h"
#include "src/transport/transfer_client.h"

namespace agent::buffer {
namespace {

constexpr int kAttempts = 3;
// Bounds of the pause before the first and the second retry, in pause seconds.
constexpr int64_t kRetryPauseBound[kAttempts] = {0, 5, 30};

bool isGray(SendRoute r) { return r == SendRoute::kBatchGray || r == SendRoute::kRefillGray; }
bool isRefill(SendRoute r) { return r == SendRoute::kRefill || r == SendRoute::kRefillGray; }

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
  }
}

}  // namespace

bool SendWithRetries(std::span<MetricValuePtr> batch, SendRoute route, const Pauses& pauses) {
  const bool gray = isGray(route);
  const bool refill = isRefill(route);
  std::atomic<int64_t>& retries = gray ? core::TransferGrayRetryNum : core::TransferRetryNum;
  std::atomic<int64_t>& failed = gray ? core::FailedCountGray : core::FailedCount;
  std::atomic<int64_t>& delivered = gray ? core::SuccessCountGray : core::SuccessCount;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      retries.fetch_add(1);
      pauses.Seconds(kRetryPauseBound[attempt]);
    }
    if (refill && pauses.stopped()) return false;
    absl::Status s = gray ? transport::UpdateGary(batch) : transport::Update(batch, attempt);
    if (s.ok()) {
      if (!refill) delivered.fetch_add(1);
      NoteSendOk(gray);
      return true;
    }
    if (!refill) failed.fetch_add(1);
    NoteSendFailed(gray);
    logFailure(route, attempt);
  }
  return false;
}

}  // namespace agent::buffer
