// Process-wide counters of the transport clients: connections made by the two pools, values
// delivered and latencies of the transfer calls, uploads from local programs, and the retry
// counts of the senders. All are atomics, never reset by reading; maxima only ever rise.
// The two connection-creation gauges mirror their counters for export.
#pragma once

#include <atomic>
#include <cstdint>

namespace agent::core {

// Connections made for the transfer pool / the heartbeat pool since start.
extern std::atomic<int64_t> TransferCreateGrpcConnections;
extern std::atomic<int64_t> HbsCreateGrpcConnections;

// Update: values delivered, latest and largest answer latency.
extern std::atomic<int64_t> TransferSuccessNum;
extern std::atomic<int64_t> TransferCurrentLatency;
extern std::atomic<int64_t> TransferMaxLatency;

// ThirdPartUpload and its gray copy.
extern std::atomic<int64_t> ThirdPartSuccessNum;
extern std::atomic<int64_t> ThirdPartCurrentLatency;
extern std::atomic<int64_t> ThirdPartMaxLatency;
extern std::atomic<int64_t> ThirdPartInvalidPoints;
extern std::atomic<int64_t> ThirdPartGraySuccessNum;
extern std::atomic<int64_t> ThirdPartGrayCurrentLatency;
extern std::atomic<int64_t> ThirdPartGrayMaxLatency;
extern std::atomic<int64_t> ThirdPartGrayInvalidPoints;

// Retries of the main and gray batch sends (written by the senders).
extern std::atomic<int64_t> TransferRetryNum;
extern std::atomic<int64_t> TransferGrayRetryNum;

// Calls of the agent's own batches (Update and StringUpdate / UpdateGary) that were sent and ended
// at their deadline without an answer. The service may still have taken such a batch, and the
// sender then sends it again (each call with a session of its own): these are possible duplicates.
extern std::atomic<int64_t> TransferDeadlineExceededNum;
extern std::atomic<int64_t> TransferGrayDeadlineExceededNum;

// Raises `max` to `v` when `v` is greater; safe against concurrent raisers.
void RaiseMax(std::atomic<int64_t>& max, int64_t v);

// Counts one new connection of the transfer / heartbeat pool and sets the gauge
// transfer_connections_create{connections="TransferCreate"} /
// heartbeat_connections_create{connections="HbsCreate"} to the new count. Returns the new count.
int64_t CountTransferConnCreated();
int64_t CountHbsConnCreated();

// Registers the two connection-creation gauge families with the process gauge registry (done
// once, before the first connection is counted; later calls do nothing).
void RegisterConnGauges();

// Zeroes every counter (tests).
void ResetTransferStatsForTest();

}  // namespace agent::core
