// Periodic and delayed tasks of the whole process on one timer thread, and a small bounded pool of
// worker threads for the passes that can block (a child process, a gRPC call, a full queue).
//
// A task is a one-pass function. The timer calls it when it falls due on its MonoClock: passes
// marked kInline run on the timer thread itself and must be short and never block; passes marked
// kOnWorker are handed to the worker pool. A task never runs twice at once: a tick that falls while
// its pass is still running is held and runs as soon as the pass ends; further ticks are dropped.
//
// Repeating tasks with a period or gap of a second or more fall due on whole seconds counted from
// the timer's creation (a first pass or a gap's end is moved up to at most one second later), so
// that the tasks of the same second share one wake-up of the timer thread: on an idle host most of
// the agent's cost is its wake-ups, not its passes. One-shot tasks and shorter periods keep their
// exact times.
//
// Tests build a Timer over a FakeMonoClock and either start its thread and advance the clock, or
// leave it unstarted and call RunDue() to run what is due on the calling thread.
//
// Thread-safety: every member may be called from any thread, also from within a pass.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "src/common/mono_clock.h"

namespace agent::common {

// A fixed number of worker threads (started on first use) taking passes from one queue in order.
class WorkerPool {
 public:
  explicit WorkerPool(size_t threads, std::string name = "agent-worker");
  // Stops: see Stop.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `fn`; it is called with the pool's stop token. False (and `fn` never called) once the
  // pool is stopped.
  bool Submit(std::function<void(std::stop_token)> fn);
  // Requests stop and joins the threads (a running pass finishes; it sees its stop token stopped),
  // then runs the passes still queued on the calling thread with the token stopped.
  void Stop();

  size_t Threads() const { return max_; }

 private:
  void work(std::stop_token st);

  const size_t max_;
  const std::string name_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void(std::stop_token)>> queue_ ABSL_GUARDED_BY(mu_);
  size_t idle_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<std::jthread> threads_ ABSL_GUARDED_BY(mu_);
  std::stop_source stop_;
};

class Timer {
 public:
  enum Where { kInline, kOnWorker };
  using Pass = std::function<void(std::stop_token)>;
  using TaskId = uint64_t;

  // `pool` runs the kOnWorker passes and must outlive the timer; with no pool they run inline.
  explicit Timer(MonoClock& clock = RealMonoClock(), WorkerPool* pool = nullptr);
  // Stops: see Stop.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // A ticker: the first pass `first` from now, then one each `period` (ticks at fixed times; a
  // pass that overruns its period is followed by the held tick at once, see above).
  TaskId Every(std::string name, MonoClock::duration first, MonoClock::duration period, Pass fn,
               Where where);
  // The same ticker with its passes handed to `pool` instead of the timer's own pool: for passes
  // that block for long (a plugin's script), which would otherwise hold the shared workers. When
  // more passes of such tasks fall due than `pool` has threads, the extra ones wait in its queue.
  // `pool` must outlive the timer's Stop; RunDue runs these passes inline as well.
  TaskId Every(std::string name, MonoClock::duration first, MonoClock::duration period, Pass fn,
               WorkerPool& pool);
  // A pass `first` from now, then each next one `gap` after the previous one ended.
  TaskId EachAfter(std::string name, MonoClock::duration first, MonoClock::duration gap, Pass fn,
                   Where where);
  // The same with a gap asked anew after each pass (so it may follow the configuration).
  TaskId EachAfter(std::string name, MonoClock::duration first,
                   std::function<MonoClock::duration()> gap, Pass fn, Where where);
  // One pass `delay` from now.
  TaskId After(std::string name, MonoClock::duration delay, Pass fn, Where where);
  // Removes a task: no further pass starts (a running one finishes). Unknown ids are ignored.
  void Cancel(TaskId id);
  // Gives a kOnWorker task a readiness test, asked on the timer thread when a pass falls due (so
  // it must be quick and never block): a pass is handed to the pool only when it says true, and
  // otherwise counts as done at once. Saves waking a worker for a pass with nothing to do.
  void SetReady(TaskId id, std::function<bool()> ready);

  // Starts the timer thread. Without it nothing runs unless RunDue is called.
  void Start();
  // Ends the timer thread and every pass's stop token; joins the timer thread and waits for the
  // passes handed to the pools (they see their token stopped). Stop the timer before its pools.
  void Stop();

  // Runs, on the calling thread, every pass that is due now (kOnWorker ones too) and returns how
  // many ran. For tests that drive an unstarted timer.
  size_t RunDue();
  // Blocks (real time, at most `limit`) until no pass is running or due at the clock's current
  // time. False on time-out. For tests that advance a fake clock under a started timer.
  bool WaitIdle(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Tasks registered and not cancelled (one-shot tasks leave after their pass).
  size_t Size() const;
  MonoClock& clock() const { return clock_; }

 private:
  enum Kind { kTicker, kFixedGap, kOnce };
  struct Entry {
    TaskId id = 0;
    std::string name;
    Kind kind = kOnce;
    Where where = kInline;
    MonoClock::time_point origin;  // tickers: ticks fall at origin + k * period, k >= 1
    MonoClock::duration period{};
    std::function<MonoClock::duration()> gapFn;  // fixed-gap tasks: asked after each pass
    std::function<bool()> ready;                 // see SetReady
    WorkerPool* pool = nullptr;                  // kOnWorker passes: the timer's pool when null
    MonoClock::time_point next;
    Pass fn;
    bool running = false;
    bool cancelled = false;
  };

  TaskId add(std::string name, Kind kind, MonoClock::duration first, MonoClock::duration period,
             Pass fn, Where where, std::function<MonoClock::duration()> gapFn = nullptr,
             WorkerPool* pool = nullptr);
  // The due entry with the earliest start that is not running, or null.
  std::shared_ptr<Entry> dueLocked(MonoClock::time_point now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Marks `e` (from dueLocked) running: it leaves the waiting order until its pass ends.
  void takeLocked(const std::shared_ptr<Entry>& e) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Runs (or hands to the pool) one pass of `e`, marked running by the caller.
  void dispatch(const std::shared_ptr<Entry>& e, bool forceInline);
  void finish(const std::shared_ptr<Entry>& e, MonoClock::time_point started);
  // `t` moved to the next whole second of the timer's grid when `interval` (a period or gap) is at
  // least a second; `t` itself otherwise.
  MonoClock::time_point onGrid(MonoClock::time_point t, MonoClock::duration interval) const;
  // Cuts the timer thread's sleep short when `at` comes before the end of that sleep.
  void wakeLocked(MonoClock::time_point at) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void loop(std::stop_token st);

  MonoClock& clock_;
  WorkerPool* pool_;
  // Repeating tasks of a second or more fall due on whole seconds counted from here, so the tasks
  // due in the same second share one wake-up of the timer thread.
  const MonoClock::time_point grid_;
  mutable std::mutex mu_;
  std::condition_variable_any idle_;  // a pass finished
  std::map<TaskId, std::shared_ptr<Entry>> entries_ ABSL_GUARDED_BY(mu_);
  // The entries that are neither running nor cancelled, by their next start (ties by id), so
  // finding the next due pass does not walk every task: with thousands of plugin schedules a walk
  // per pass would cost more than the passes' bookkeeping.
  std::set<std::pair<MonoClock::time_point, TaskId>> waiting_ ABSL_GUARDED_BY(mu_);
  TaskId nextId_ ABSL_GUARDED_BY(mu_) = 1;
  int running_ ABSL_GUARDED_BY(mu_) = 0;
  std::stop_source wake_ ABSL_GUARDED_BY(mu_);  // stopped to cut the timer thread's sleep short
  // The end of the timer thread's current sleep; the far future while it is not sleeping (it looks
  // at every entry again before its next sleep).
  MonoClock::time_point sleepingUntil_ ABSL_GUARDED_BY(mu_) = MonoClock::time_point::max();
  std::stop_source stop_;
  std::jthread thread_;
};

}  // namespace agent::common
