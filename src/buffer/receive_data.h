// The receive queue and the batch sender: collection cycles put values on a bounded queue, one
// consumer task moves them into the pending batch, and the batch is sent (three attempts, random
// pauses) when it reaches package.size values or the batch timer fires. Batches that fail, or
// meet an open send pause window, go to spill files. A gray copy of every batch goes to the gray
// transfer service when transfer.gray is set.
//
// Thread-safety: the send mutex serialises appends and whole sends (held through the retries, so
// a slow back end makes the queue fill and the producers wait). The pending batch itself is also
// guarded by a short-held lock so that the termination spill can read it during a send. Window
// evaluation runs outside the send mutex on the atomics of src/core/buffer_stats.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "proto/metric_value.h"
#include "src/buffer/packed_value.h"
#include "src/common/bounded_queue.h"

namespace agent::buffer {

// Send pause window lengths: 0 -> 30 -> 60 -> 120 -> 300 -> 300; other values stay as they are.
int64_t nextSleepTime(int64_t current);
// True while a window that started at `start` and lasts `length` seconds is open at `now`.
bool windowOpen(int64_t start, int64_t length, int64_t now);
// The window evaluation after a send at `now`: from 10 sends on, opens the next window of a
// service whose sends all failed, closes it after a delivery, and resets the period's counters.
void evaluateWindows(int64_t now);

class ReceiveData {
 public:
  // A receive queue of capacity `queuelen` (0 and below: a hand-over queue).
  explicit ReceiveData(int64_t queuelen);
  // Stops and joins the tasks (a send in progress finishes its attempt first).
  ~ReceiveData();
  ReceiveData(const ReceiveData&) = delete;
  ReceiveData& operator=(const ReceiveData&) = delete;

  common::BoundedQueue<PackedValue>& receiveQueue() { return receiveQueue_; }
  // A producer's put: packs `v` and queues it, waiting while the queue is full; false when `st`
  // was stopped first.
  bool Put(MetricValuePtr v, std::stop_token st = {});
  // Put as a function for the collection groups; this instance must outlive its callers.
  std::function<bool(MetricValuePtr, std::stop_token)> Sink();

  // Appends one value to the pending batch; returns the batch's new length.
  size_t appendData(MetricValuePtr v);
  // Sends the pending batch (main service, then gray), empties it, then evaluates the windows.
  void sendData();
  // Appends the pending batch to the current spill file of `directory`. Called within a send.
  void startToStore(const std::string& directory);

  // One consumer step: takes the next value (waiting while the queue is empty), appends it, and
  // sends when the batch holds package.size values. A value taken while the queue is full again
  // (producers waiting) is logged as the queue being exceeded, and still appended. False when `st`
  // was stopped before a value came.
  bool consumeOnce(int64_t queuelen, std::stop_token st = {});
  // One tick of the batch timer: sends when the batch is not empty; true when it sent.
  bool timerTick();

  // Starts the consumer task (a random start delay of 0 to 9 seconds, a start line on standard
  // output, then consumer steps forever).
  void StoreMetricValue(int64_t queuelen);
  // Starts the batch timer task with a period of `frequency` seconds (1 when below 1); a tick
  // that falls during a send is held, further ones are dropped.
  void PackageDataTimer(int64_t frequency);

  // Termination: appends what is waiting in the receive queue and the pending batch (also one a
  // send is retrying right now) to the current spill file of resend.datadir, and of
  // resend.datadirgray when transfer.gray is set, so that the next start replays them. Returns
  // the number of values written per directory. Stops the tasks from taking further values and
  // makes a send in progress skip its pauses; bounded by the disk writes.
  size_t SpillOnExit();

  // Stops the tasks and waits for them (tests; the agent never stops them).
  void Stop();

  // Values in the pending batch now.
  size_t pendingSize() const;

 private:
  // The body of sendData with sendMu_ held; returns the send's time.
  int64_t sendLocked();

  common::BoundedQueue<PackedValue> receiveQueue_;
  std::mutex sendMu_;           // held for an append and for a whole send
  mutable std::mutex batchMu_;  // guards the vector items_ (taken inside sendMu_, or alone)
  MetricValueList items_;       // guarded by batchMu_ (changed only with sendMu_ held too)
  MetricValuePtr inHand_;       // guarded by batchMu_: the value the consumer took last
  std::atomic<bool> taking_{false};
  std::stop_source stop_;  // wakes the tasks and the retry pauses
  std::jthread consumer_;
  std::jthread timer_;
};

// The process-wide instance made at start-up (step 15). Make replaces any previous one.
ReceiveData& MakeReceiveDataCache(int64_t queuelen);
// Null before MakeReceiveDataCache.
ReceiveData* ReceiveDataCache();

// The termination step: SpillOnExit of ReceiveDataCache, waited for at most `budget` so that a
// stuck disk cannot keep the process from ending. The values written, or nullopt on time-out (or
// when there is no instance).
std::optional<size_t> SpillReceiveDataCacheWithin(std::chrono::milliseconds budget);

}  // namespace agent::buffer
