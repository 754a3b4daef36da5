// The three-attempt send of one batch to one transfer service, shared by the batch sender (main
// service, gray copy and text samples) and the refill: an attempt, a retry after RandInt(5)
// pause seconds, a last retry after RandInt(30). What happens to a batch that fails all three is
// the caller's business (spill it, or keep the spill file for a later pass).
// Thread-safety: may be called from any thread; the counters it writes are atomics.
#pragma once

#include <span>

#include "proto/metric_value.h"
#include "proto/orbis3.pb.h"
#include "src/buffer/pause.h"

namespace agent::buffer {

// A text sample (a string plugin's value), sent with StringUpdate to the main service only.
using StringValue = orbis3::TransferStringRequest::MetricValue;

// Who sends to which service. The route picks the call (Update, with the attempt number,
// UpdateGary or StringUpdate), the counters and the log line of a failed attempt.
enum class SendRoute {
  kBatch,         // the batch sender, main service
  kBatchGray,     // the batch sender, gray copy
  kRefill,        // the refill of resend.datadir
  kRefillGray,    // the refill of resend.datadirgray
  kBatchString,   // the batch sender, text samples (main service)
  kRefillString,  // the refill of the text samples' spill directory
};

// Sends `batch` in up to three attempts and returns true at the first delivery. Each retry counts
// one in TransferRetryNum (TransferGrayRetryNum on the gray routes) before its pause; each failed
// attempt is logged at ERROR. The batch sender's routes also count every failed attempt in
// FailedCount and a delivery in SuccessCount (or their gray forms) for the send pause windows.
// A stop request of `pauses` cuts the pauses short; on the refill routes it also ends the attempts
// (the file stays for a later pass), while the batch sender goes on without pauses, so that a
// batch in flight at termination is still tried and, failing, spilled.
bool SendWithRetries(std::span<MetricValuePtr> batch, SendRoute route, const Pauses& pauses);
// The same for text samples, on kBatchString or kRefillString; each attempt sends a copy.
bool SendWithRetries(std::span<const StringValue> batch, SendRoute route, const Pauses& pauses);

}  // namespace agent::buffer
