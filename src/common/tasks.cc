/*
 * Runs functions on a bounded set of worker threads and at scheduled times. The timer loop takes
 * the earliest due entry out of the waiting set and dispatches it on its own thread or on a pool;
 * finish then puts it back with its next time or drops it. An entry is absent from the waiting set
 * while it runs, so its passes do not overlap. The timer's mutex is not held during passes, ready
 * checks and gap functions, so these may add or cancel tasks.
 */
#include "src/common/tasks.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace agent::common {
namespace {

// Thread names show in /proc/<pid>/task/*/comm, top -H and debuggers; the kernel keeps 15 bytes.
void nameThread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// The timer never sleeps longer than this in one wait, so a far deadline cannot overflow a
// conversion in the wait.
constexpr auto kLongestSleep = std::chrono::hours(24);
// Lower bound for periods and gaps. NextTickAfterRun divides by the period, so it must not be
// zero.
constexpr auto kShortestPeriod = std::chrono::milliseconds(1);

}  // namespace

// --- WorkerPool ---

WorkerPool::WorkerPool(size_t threads, std::string name)
    : max_(std::max<size_t>(threads, 1)), name_(std::move(name)) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  queue_.push_back(std::move(fn));
  // A notified worker that has not yet taken its job still counts as idle, and the job still
  // counts as queued, so the comparison holds: two jobs with one idle worker start another thread,
  // up to max_. A new thread needs no notification because it finds the queue filled.
  if (queue_.size() > idle_ && threads_.size() < max_) {
    threads_.emplace_back([this](std::stop_token) { work(stop_.get_token()); });
  } else {
    cv_.notify_one();
  }
  return true;
}

void WorkerPool::work(std::stop_token st) {
  nameThread(name_);
  for (;;) {
    std::function<void(std::stop_token)> fn;
    {
      std::unique_lock lock(mu_);
      ++idle_;
      // The wait returns the predicate's value, so false means that a stop was requested and the
      // queue is empty.
      bool got = cv_.wait(lock, st, [&] { return !queue_.empty(); });
      --idle_;
      if (!got) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn(st);
  }
}

void WorkerPool::Stop() {
  std::vector<std::jthread> threads;
  std::deque<std::function<void(std::stop_token)>> dropped;
  {
    std::lock_guard lock(mu_);
    // Set together with the swaps under the lock, so no later Submit can add a thread or a job,
    // and a second Stop finds nothing left to join or run. The joins come after the lock is
    // released because workers need it to leave their wait.
    stopped_ = true;
    threads.swap(threads_);
    dropped.swap(queue_);
  }
  stop_.request_stop();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  // Passes still queued run here with the stop token stopped, so that whoever waits for them to
  // finish is released; they are expected to return at once.
  for (auto& fn : dropped) fn(stop_.get_token());
}

// --- Timer ---

Timer::Timer(MonoClock& clock, WorkerPool* pool) : clock_(clock), pool_(pool), grid_(clock.Now()) {}

Timer::~Timer() { Stop(); }

Timer::TaskId Timer::add(std::string name, Kind kind, MonoClock::duration first,
                         MonoClock::duration period, Pass fn, Where where,
                         std::function<MonoClock::duration()> gapFn, WorkerPool* pool) {
  auto e = std::make_shared<Entry>();
  e->pool = pool;
  e->gapFn = std::move(gapFn);
  e->name = std::move(name);
  e->kind = kind;
  e->where = where;
  e->period = std::max<MonoClock::duration>(period, kShortestPeriod);
  e->fn = std::move(fn);
  const MonoClock::time_point now = clock_.Now();
  e->next = now + std::max<MonoClock::duration>(first, MonoClock::duration::zero());
  if (kind != kOnce) e->next = onGrid(e->next, e->period);
  // One period before the first run, which makes that run tick k = 1. With first 5 s and period 10
  // s the origin is at -5 s and the next tick at 15 s.
  e->origin = e->next - e->period;
  std::lock_guard lock(mu_);
  e->id = nextId_++;
  entries_.emplace(e->id, e);
  waiting_.emplace(e->next, e->id);
  wakeLocked(e->next);
  return e->id;
}

Timer::TaskId Timer::Every(std::string name, MonoClock::duration first, MonoClock::duration period,
                           Pass fn, Where where) {
  return add(std::move(name), kTicker, first, period, std::move(fn), where);
}

Timer::TaskId Timer::Every(std::string name, MonoClock::duration first, MonoClock::duration period,
                           Pass fn, WorkerPool& pool) {
  return add(std::move(name), kTicker, first, period, std::move(fn), kOnWorker, nullptr, &pool);
}

Timer::TaskId Timer::EachAfter(std::string name, MonoClock::duration first, MonoClock::duration gap,
                               Pass fn, Where where) {
  return add(std::move(name), kFixedGap, first, gap, std::move(fn), where);
}

Timer::TaskId Timer::EachAfter(std::string name, MonoClock::duration first,
                               std::function<MonoClock::duration()> gap, Pass fn, Where where) {
  // This first answer serves as the entry's period, which decides whether the first run is moved
  // onto the grid; finish asks again after each pass.
  const MonoClock::duration firstGap = gap();
  return add(std::move(name), kFixedGap, first, firstGap, std::move(fn), where, std::move(gap));
}

Timer::TaskId Timer::After(std::string name, MonoClock::duration delay, Pass fn, Where where) {
  return add(std::move(name), kOnce, delay, MonoClock::duration::zero(), std::move(fn), where);
}

void Timer::Cancel(TaskId id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // A cancelled entry needs no wake-up: at worst the timer wakes once for nothing.
  it->second->cancelled = true;
  // A running entry has already left waiting_. Its pass goes on, and finish sees the cancelled
  // flag and does not queue it again; the shared_ptr held by the dispatch keeps the entry alive
  // until then.
  if (!it->second->running) waiting_.erase({it->second->next, id});
  entries_.erase(it);
}

void Timer::SetReady(TaskId id, std::function<bool()> ready) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second->ready = std::move(ready);
}

size_t Timer::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

MonoClock::time_point Timer::onGrid(MonoClock::time_point t, MonoClock::duration interval) const {
  constexpr MonoClock::duration kGrid = std::chrono::seconds(1);
  // Intervals of a second or more are rounded up to whole seconds from grid_, so such tasks fall
  // due together and share wake-ups: 2.3 s past grid_ becomes 3 s, while exactly 2 s stays.
  // Shorter intervals keep their exact time.
  if (interval < kGrid || t <= grid_) return t;
  const auto steps = (t - grid_ + kGrid - MonoClock::duration(1)) / kGrid;
  return grid_ + steps * kGrid;
}

void Timer::wakeLocked(MonoClock::time_point at) {
  // Outside a sleep this may stop a source that is no longer waited on, which is harmless: the
  // loop rereads the schedule and makes a new source before it sleeps.
  if (at < sleepingUntil_) wake_.request_stop();
}

std::shared_ptr<Timer::Entry> Timer::dueLocked(MonoClock::time_point now) {
  if (waiting_.empty() || waiting_.begin()->first > now) return nullptr;
  // Relies on each id in waiting_ also being in entries_; at() would throw otherwise. Cancel and
  // takeLocked keep this by removing the waiting pair before the entry can go.
  return entries_.at(waiting_.begin()->second);
}

void Timer::takeLocked(const std::shared_ptr<Entry>& e) {
  waiting_.erase({e->next, e->id});
  e->running = true;
  ++running_;
}

void Timer::dispatch(const std::shared_ptr<Entry>& e, bool forceInline) {
  const MonoClock::time_point started = clock_.Now();
  // Asked on the dispatching thread, so a pass with nothing to do costs no hand-over to a worker.
  // It still counts as a run: a one-time task is removed by it.
  if (e->where == kOnWorker && e->ready && !e->ready()) {
    finish(e, started);  // nothing to do: the pass is done
    return;
  }
  WorkerPool* pool = e->pool != nullptr ? e->pool : pool_;
  if (e->where == kOnWorker && pool != nullptr && !forceInline) {
    // The pass gets the timer's stop token rather than the pool's, so stopping the timer reaches
    // it on a worker too. running_ stays raised until finish, which is what Stop and WaitIdle wait
    // on.
    bool queued = pool->Submit([this, e, started](std::stop_token) {
      e->fn(stop_.get_token());
      finish(e, started);
    });
    if (!queued) finish(e, started);  // the pool is stopped: the pass is skipped
    return;
  }
  e->fn(stop_.get_token());
  finish(e, started);
}

void Timer::finish(const std::shared_ptr<Entry>& e, MonoClock::time_point started) {
  // Asked outside the lock: it may read the configuration or anything else.
  const MonoClock::duration gap =
      e->gapFn ? std::max<MonoClock::duration>(e->gapFn(), kShortestPeriod) : e->period;
  std::lock_guard lock(mu_);
  e->running = false;
  --running_;
  if (!e->cancelled) {
    const MonoClock::time_point end = clock_.Now();
    switch (e->kind) {
      case kTicker:
        e->next = NextTickAfterRun(e->origin, e->period, started, end);
        break;
      case kFixedGap:
        // The gap counts from the end of the pass, so a long pass pushes later runs back, unlike a
        // ticker.
        e->next = onGrid(end + gap, gap);
        break;
      case kOnce:
        entries_.erase(e->id);
        break;
    }
    if (e->kind != kOnce) waiting_.emplace(e->next, e->id);
    wakeLocked(e->next);
  }
  idle_.notify_all();
}

void Timer::loop(std::stop_token st) {
  nameThread("agent-timer");
  while (!st.stop_requested()) {
    std::shared_ptr<Entry> due;
    std::stop_source wake;
    MonoClock::time_point until;
    {
      std::lock_guard lock(mu_);
      const MonoClock::time_point now = clock_.Now();
      due = dueLocked(now);
      if (due != nullptr) {
        takeLocked(due);
      } else {
        until = now + kLongestSleep;
        if (!waiting_.empty()) until = std::min(until, waiting_.begin()->first);
        // A stop source can be stopped only once, so each sleep needs a new one. It is published
        // with sleepingUntil_ under the same lock that read the schedule; an earlier entry added
        // after that stops it, and a stop that arrives before SleepUntil begins still ends the
        // sleep at once.
        wake_ = std::stop_source();
        wake = wake_;
        sleepingUntil_ = until;
      }
    }
    if (due != nullptr) {
      dispatch(due, /*forceInline=*/false);
      continue;
    }
    // Forwards the timer's stop to this sleep; if the stop has already come, the callback runs
    // right here.
    std::stop_callback onStop(st, [wake]() mutable { wake.request_stop(); });
    clock_.SleepUntil(until, wake.get_token());
    std::lock_guard lock(mu_);
    sleepingUntil_ = MonoClock::time_point::max();
  }
}

void Timer::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable() || stop_.stop_requested()) return;
  thread_ = std::jthread([this](std::stop_token) { loop(stop_.get_token()); });
}

void Timer::Stop() {
  stop_.request_stop();
  {
    std::lock_guard lock(mu_);
    wake_.request_stop();
  }
  if (thread_.joinable()) thread_.join();
  // Passes handed to the pool refer to this timer: wait until they are done. Their stop tokens
  // are stopped, so they end early. A pool stopped before the timer has dropped them; they no
  // longer count.
  std::unique_lock lock(mu_);
  idle_.wait_for(lock, std::chrono::seconds(30), [&] { return running_ == 0; });
}

size_t Timer::RunDue() {
  size_t n = 0;
  for (;;) {
    std::shared_ptr<Entry> due;
    {
      std::lock_guard lock(mu_);
      due = dueLocked(clock_.Now());
      if (due == nullptr) break;
      takeLocked(due);
    }
    // Worker tasks run inline as well, so each pass counted here has ended when RunDue returns.
    dispatch(due, /*forceInline=*/true);
    ++n;
  }
  return n;
}

bool Timer::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // An entry that is due but not yet taken also counts as work; otherwise a wait begun just after
  // the clock moved could succeed before the timer thread picked the entry up.
  return idle_.wait_for(lock, limit,
                        [&] { return running_ == 0 && dueLocked(clock_.Now()) == nullptr; });
}

}  // namespace agent::common
