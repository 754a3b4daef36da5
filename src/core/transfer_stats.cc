/*
 * Holds the counters as separate atomics, so a reader that loads several may see them at different
 * moments. The two connection counters are also copied to labelled gauges: a count function adds
 * one, then passes the new total on.
 */
#include "src/core/transfer_stats.h"

#include <string>

#include "src/core/gauges.h"

namespace agent::core {

std::atomic<int64_t> TransferCreateGrpcConnections{0};
std::atomic<int64_t> HbsCreateGrpcConnections{0};
std::atomic<int64_t> TransferSuccessNum{0};
std::atomic<int64_t> TransferCurrentLatency{0};
std::atomic<int64_t> TransferMaxLatency{0};
std::atomic<int64_t> ThirdPartSuccessNum{0};
std::atomic<int64_t> ThirdPartCurrentLatency{0};
std::atomic<int64_t> ThirdPartMaxLatency{0};
std::atomic<int64_t> ThirdPartInvalidPoints{0};
std::atomic<int64_t> ThirdPartGraySuccessNum{0};
std::atomic<int64_t> ThirdPartGrayCurrentLatency{0};
std::atomic<int64_t> ThirdPartGrayMaxLatency{0};
std::atomic<int64_t> ThirdPartGrayInvalidPoints{0};
std::atomic<int64_t> TransferRetryNum{0};
std::atomic<int64_t> TransferGrayRetryNum{0};
std::atomic<int64_t> TransferDeadlineExceededNum{0};
std::atomic<int64_t> TransferGrayDeadlineExceededNum{0};

namespace {

constexpr char kConnHelp[] = "connections create nums";
constexpr char kTransferConnGauge[] = "transfer_connections_create";
constexpr char kHbsConnGauge[] = "heartbeat_connections_create";

// The family is looked up on every change (connections are made rarely), so a registry swapped
// by a test never leaves a stale pointer behind.
void setConnGauge(const char* name, const char* labelValue, int64_t v) {
  // With a null family the gauge is skipped, though the counter has already moved on.
  if (auto* fam = GaugeFamily(name, kConnHelp)) {
    fam->Add({{"connections", labelValue}}).Set(static_cast<double>(v));
  }
}

}  // namespace

void RaiseMax(std::atomic<int64_t>& max, int64_t v) {
  int64_t cur = max.load();
  // A failed exchange reloads cur, so the loop ends once another thread has stored a value at
  // least as large. With max 5 and v 9, a rival storing 12 makes cur 12 and nothing is written.
  while (v > cur && !max.compare_exchange_weak(cur, v)) {
  }
}

int64_t CountTransferConnCreated() {
  // fetch_add returns the old value, so the first connection gives 0 + 1 = 1 and concurrent
  // callers get distinct counts.
  int64_t n = TransferCreateGrpcConnections.fetch_add(1) + 1;
  setConnGauge(kTransferConnGauge, "TransferCreate", n);
  return n;
}

int64_t CountHbsConnCreated() {
  int64_t n = HbsCreateGrpcConnections.fetch_add(1) + 1;
  setConnGauge(kHbsConnGauge, "HbsCreate", n);
  return n;
}

void RegisterConnGauges() {
  GaugeFamily(kTransferConnGauge, kConnHelp);
  GaugeFamily(kHbsConnGauge, kConnHelp);
}

void ResetTransferStatsForTest() {
  for (auto* c : {&TransferCreateGrpcConnections, &HbsCreateGrpcConnections, &TransferSuccessNum,
                  &TransferCurrentLatency, &TransferMaxLatency, &ThirdPartSuccessNum,
                  &ThirdPartCurrentLatency, &ThirdPartMaxLatency, &ThirdPartInvalidPoints,
                  &ThirdPartGraySuccessNum, &ThirdPartGrayCurrentLatency, &ThirdPartGrayMaxLatency,
                  &ThirdPartGrayInvalidPoints, &TransferRetryNum, &TransferGrayRetryNum,
                  &TransferDeadlineExceededNum, &TransferGrayDeadlineExceededNum}) {
    // Each store is atomic but the set as a whole is not, and the gauges keep their last values
    // until the next count.
    c->store(0);
  }
}

}  // namespace agent::core
