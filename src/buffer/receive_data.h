// The receive queue and the batch sender: collection cycles put values on a bounded queue (each
// packed into one heap block, see packed_value.h), one consumer thread unpacks them into the
// pending batch, and the batch is sent (three attempts, random pauses) when it reaches
// package.size values or the batch timer's ticker fires. Batches that fail, or meet an open send
// pause window, go to spill files. A batch whose spill fails too (a full or read-only disk) is held
// in memory, logged once, and written to the spill files once they can be written again (tried at
// every send), or sent to their service once it takes batches again while the disk still refuses
// them; held values are bounded by the receive queue's capacity per spill directory, and
// the oldest beyond it are logged and counted as lost. A gray copy of every batch goes to the gray
// transfer service when transfer.gray is set. Text samples (string plugins' values) wait beside
// the batch and go with each send to the main service (StringUpdate, three attempts), or to the
// spill directory of text samples; a failed spill of them is logged and counted as lost.
//
// Thread-safety: the send mutex serialises appends and whole sends (held through the retries, so
// a slow back end makes the queue fill and the producers wait). The pending batch itself is also
// guarded by a short-held lock so that the termination spill can read it during a send. Window
// evaluation runs outside the send mutex on the atomics of src/core/buffer_stats.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "proto/metric_value.h"
#include "src/buffer/packed_value.h"
#include "src/buffer/send_retry.h"
#include "src/common/bounded_queue.h"
#include "src/common/mono_clock.h"
#include "src/common/tasks.h"

namespace agent::buffer {

// Send pause window lengths: 0 -> 30 -> 60 -> 120 -> 300 -> 300; other values stay as they are.
int64_t nextSleepTime(int64_t current);
// True while a window that started at `start` and lasts `length` seconds is open at `now`.
bool windowOpen(int64_t start, int64_t length, int64_t now);
// The window evaluation after a send at `now`: from 10 sends on, opens the next window of a
// service whose sends all failed, closes it after a delivery, and resets the period's counters.
void evaluateWindows(int64_t now);

// The outcome of the termination spill.
struct ExitSpill {
  // Pending values written to the spill files of resend.datadir.
  size_t stored = 0;
  // Values that could not be written, over every directory (a gray copy that could not be
  // written counts as well); each is also counted in core::LostValuesNum.
  size_t lost = 0;
  // The first error of a store that lost values; OK when `lost` is 0.
  absl::Status error;
};

class ReceiveData {
 public:
  // A receive queue of capacity `queuelen` (0 and below: a hand-over queue). The consumer's start
  // delay and the retry pauses sleep on `clock`, which must outlive the object.
  explicit ReceiveData(int64_t queuelen, common::MonoClock& clock = common::RealMonoClock());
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
  // Puts text samples to go with the next send; never waits. Beyond the receive queue's capacity
  // (at least kRefillBatch) of waiting text samples the oldest are logged and counted as lost, as
  // are samples put after the termination spill.
  void PutStrings(std::vector<StringValue> values);

  // Appends one value to the pending batch; returns the batch's new length.
  size_t appendData(MetricValuePtr v);
  // Sends the pending batch (main service, the waiting text samples, then gray), empties it, then
  // evaluates the windows.
  void sendData();
  // Appends the pending batch to the current spill file of `directory`, after the values held for
  // that directory (oldest first). Called within a send. Values that could not be written are
  // held (core::HeldValuesNum), their failure logged once; returns their number.
  size_t startToStore(const std::string& directory) ABSL_EXCLUSIVE_LOCKS_REQUIRED(sendMu_);

  // One consumer step: takes the next value (waiting while the queue is empty), appends it, and
  // sends when the batch holds package.size values. A value taken while the queue is full again
  // (producers waiting) is logged as the queue being exceeded, and still appended. False when `st`
  // was stopped before a value came, or once the termination spill (or Stop) began.
  bool consumeOnce(int64_t queuelen, std::stop_token st = {});
  // One tick of the batch timer: sends when the batch or the text samples are not empty; true when
  // it sent.
  bool timerTick();

  // Starts the consumer thread (a random start delay of 0 to 9 seconds on the clock, a start line
  // on standard output, then consumer steps until stopped).
  void StoreMetricValue(int64_t queuelen);
  // Registers the batch timer on `timer` as a ticker run on its worker pool, with a period of
  // `frequency` seconds (1 when below 1): a tick that falls during a send is held, further ones
  // are dropped. The task turns into a no-op once this object is stopped, and removes itself from
  // the timer at its next tick, so the timer may outlive the object. Returns the task's id.
  common::Timer::TaskId PackageDataTimer(common::Timer& timer, int64_t frequency);

  // Termination: appends what is waiting in the receive queue and the pending batch (also one a
  // send is retrying right now) to the current spill file of resend.datadir, and of
  // resend.datadirgray when transfer.gray is set, and the waiting text samples to theirs, so that
  // the next start replays them. Stops the
  // tasks from taking further values and makes a send in progress skip its pauses; bounded by the
  // disk writes (and half a second for a value the consumer is taking). What could not be written
  // is logged at ERROR and counted as lost.
  ExitSpill SpillOnExit();

  // Stops the tasks and waits for them (tests; the agent never stops them).
  void Stop();

  // Values in the pending batch now.
  size_t pendingSize() const;
  // Text samples waiting for a send now (not those of a send under way).
  size_t pendingStrings() const;
  // Values held for `directory` now.
  size_t heldSize(const std::string& directory) const;

 private:
  struct TickTask;

  // The body of sendData; returns the send's time.
  int64_t sendLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(sendMu_);
  // A failed batch (or gray copy): spilled to `directory` when resend is on, otherwise lost.
  void keepFailed(bool resend, const std::string& directory) ABSL_EXCLUSIVE_LOCKS_REQUIRED(sendMu_);
  // The pending batch as a send reads it, without batchMu_: items_ only changes with sendMu_ held.
  std::span<MetricValuePtr> sendingBatch() ABSL_EXCLUSIVE_LOCKS_REQUIRED(sendMu_);
  // The text samples of the send under way, read the same way.
  std::span<const StringValue> sendingStrings() ABSL_EXCLUSIVE_LOCKS_REQUIRED(sendMu_);
  // Sends the text samples of this send, or spills them: without attempts while the main window is
  // open or when `mainRefused` (the service has just refused this send's batch).
  void sendStrings(int64_t now, bool mainRefused, const Pauses& pauses)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(sendMu_);
  // Writes the text samples of this send to their spill directory; what is not written is lost.
  void storeStrings() ABSL_EXCLUSIVE_LOCKS_REQUIRED(sendMu_);

  // Values of failed batches whose spill failed, for one spill directory, oldest batch first.
  struct Held {
    std::string directory;
    std::deque<std::vector<PackedValue>> batches;
    size_t values = 0;
  };
  // The held values of `directory` as a send reads them, without batchMu_ (held_ only changes with
  // sendMu_ held); null when none was ever held there.
  Held* heldFor(const std::string& directory) ABSL_EXCLUSIVE_LOCKS_REQUIRED(sendMu_);
  // Writes the values held for `directory`, oldest first, stopping at the first that fails (not
  // logged again). True when none is left. Done at most once per send for each directory.
  bool retryHeld(const std::string& directory) ABSL_EXCLUSIVE_LOCKS_REQUIRED(sendMu_);
  // Sends the values held for `directory` over `route`, oldest batch first, stopping at the first
  // batch not delivered. For a service that has just taken a batch while the disk still refuses
  // the held values.
  void sendHeld(const std::string& directory, SendRoute route, const Pauses& pauses)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(sendMu_);
  // Holds the values of `batch` at `at`, whose spill to `directory` failed with `error`; drops the
  // oldest beyond the limit (lost). Logs once.
  void hold(const std::string& directory, std::span<const MetricValuePtr> batch,
            const std::vector<size_t>& at, const absl::Status& error)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(sendMu_);

  common::MonoClock& clock_;
  common::BoundedQueue<PackedValue> receiveQueue_;
  absl::Mutex sendMu_ ABSL_ACQUIRED_BEFORE(batchMu_);  // held for an append and a whole send
  mutable absl::Mutex batchMu_;                        // taken inside sendMu_, or alone
  // Changed only with sendMu_ held too.
  MetricValueList items_ ABSL_GUARDED_BY(batchMu_);
  // Text samples put since the last send began; those the send under way delivers (changed only
  // with sendMu_ held too).
  std::vector<StringValue> strings_ ABSL_GUARDED_BY(batchMu_);
  std::vector<StringValue> sendingStrings_ ABSL_GUARDED_BY(batchMu_);
  const size_t stringLimit_;  // most text samples waiting for a send
  // The value the consumer took last, until it is appended.
  MetricValuePtr inHand_ ABSL_GUARDED_BY(batchMu_);
  // Set while the consumer may hold a value that is neither in the queue nor in inHand_.
  bool taking_ ABSL_GUARDED_BY(batchMu_) = false;
  // Held values per spill directory; changed only with sendMu_ held too.
  std::deque<Held> held_ ABSL_GUARDED_BY(batchMu_);  // a deque: entries never move
  const size_t heldLimit_;                           // per directory: the receive queue's capacity
  // Set by the termination spill, which wrote (or counted as lost) the held values.
  bool exited_ ABSL_GUARDED_BY(batchMu_) = false;
  // Directories whose held values were tried in the current send.
  std::vector<std::string> retried_ ABSL_GUARDED_BY(sendMu_);
  std::stop_source stop_;  // ends the consumer and cuts the retry pauses short
  std::jthread consumer_;

  absl::Mutex tasksMu_;
  std::vector<std::shared_ptr<TickTask>> ticks_ ABSL_GUARDED_BY(tasksMu_);
};

// The process-wide instance made at start-up. Make replaces any previous one.
ReceiveData& MakeReceiveDataCache(int64_t queuelen);
// Null before MakeReceiveDataCache.
ReceiveData* ReceiveDataCache();

// The termination step: SpillOnExit of ReceiveDataCache, waited for at most `budget` so that a
// stuck disk cannot keep the process from ending. Logs the values written at INFO (what could not
// be written is logged by SpillOnExit at ERROR). The outcome, or nullopt on time-out (or when
// there is no instance).
std::optional<ExitSpill> SpillReceiveDataCacheWithin(std::chrono::milliseconds budget);

}  // namespace agent::buffer
