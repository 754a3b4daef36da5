#include "src/buffer/receive_data.h"

#include "src/buffer/delivery_notes.h"

#include <pthread.h>

#include <fmt/printf.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <limits>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "src/buffer/delivery_notes.h"
#include "src/buffer/pause.h"
#include "src/buffer/send_retry.h"
#include "src/buffer/spill.h"
#include "src/common/clock.h"
#include "src/core/buffer_stats.h"
#include "src/core/config.h"
#include "src/core/log.h"

namespace agent::buffer {
namespace {

using core::ERROR;
using core::ERRORF;

// How long the termination spill waits for a value the consumer is taking to be parked.
constexpr auto kTakingWait = absl::Milliseconds(500);

ABSL_CONST_INIT absl::Mutex gCacheMu(absl::kConstInit);
std::unique_ptr<ReceiveData>* gCache ABSL_GUARDED_BY(gCacheMu) = nullptr;

size_t capacityOf(int64_t queuelen) { return queuelen > 0 ? static_cast<size_t>(queuelen) : 0; }

// One service's window update of an evaluation.
void evaluateOne(std::atomic<int64_t>& failed, std::atomic<int64_t>& success,
                 std::atomic<int64_t>& start, std::atomic<int64_t>& length, int64_t now) {
  if (failed.load() > 0 && now - start.load() > length.load()) {
    if (success.load() == 0) {
      start.store(now);
      length.store(nextSleepTime(length.load()));
    } else {
      start.store(0);
      length.store(0);
    }
  }
}

}  // namespace

int64_t nextSleepTime(int64_t current) {
  switch (current) {
    case 0:
      return 30;
    case 30:
      return 60;
    case 60:
      return 120;
    case 120:
      return 300;
    case 300:
      return 300;
    default:
      return current;
  }
}

bool windowOpen(int64_t start, int64_t length, int64_t now) {
  return start > 0 && length > 0 && now - start < length;
}

void evaluateWindows(int64_t now) {
  if (core::ReqCount.load() < 10) return;
  evaluateOne(core::FailedCount, core::SuccessCount, core::StartSleepTime, core::SleepTime, now);
  evaluateOne(core::FailedCountGray, core::SuccessCountGray, core::StartSleepTimeGray,
              core::SleepTimeGray, now);
  for (auto* c : {&core::ReqCount, &core::SuccessCount, &core::FailedCount, &core::SuccessCountGray,
                  &core::FailedCountGray}) {
    c->store(0);
  }
}

// The batch timer's task: the ticker calls into the object only while it is attached; Stop
// detaches it (waiting for a tick in progress), and the next tick then removes the task.
struct ReceiveData::TickTask {
  absl::Mutex mu;
  ReceiveData* rd ABSL_GUARDED_BY(mu) = nullptr;
  common::Timer::TaskId id ABSL_GUARDED_BY(mu) = 0;
};

ReceiveData::ReceiveData(int64_t queuelen, common::MonoClock& clock)
    : clock_(clock),
      receiveQueue_(capacityOf(queuelen)),
      stringLimit_(std::max(capacityOf(queuelen), kRefillBatch)),
      heldLimit_(capacityOf(queuelen)) {}

ReceiveData::~ReceiveData() { Stop(); }

bool ReceiveData::Put(MetricValuePtr v, std::stop_token st) {
  if (v == nullptr) return true;
  return receiveQueue_.Push(PackedValue(*v), st);
}

std::function<bool(MetricValuePtr, std::stop_token)> ReceiveData::Sink() {
  return [this](MetricValuePtr v, std::stop_token st) { return Put(std::move(v), st); };
}

void ReceiveData::PutStrings(std::vector<StringValue> values) {
  if (values.empty()) return;
  size_t lost = 0;
  bool afterExit = false;
  {
    absl::MutexLock lock(&batchMu_);
    if (exited_) {
      lost = values.size();
      afterExit = true;
    } else {
      strings_.insert(strings_.end(), std::make_move_iterator(values.begin()),
                      std::make_move_iterator(values.end()));
      if (strings_.size() > stringLimit_) {
        lost = strings_.size() - stringLimit_;
        strings_.erase(strings_.begin(), strings_.begin() + static_cast<ptrdiff_t>(lost));
      }
    }
  }
  if (lost == 0) return;
  core::LostValuesNum.fetch_add(static_cast<int64_t>(lost));
  if (afterExit) {
    ERRORF("[cache][PutStrings] %d string values lost: put after the termination spill\n", lost);
  } else {
    ERRORF("[cache][PutStrings] %d string values lost: more than %d waiting for a send\n", lost,
           stringLimit_);
  }
}

size_t ReceiveData::appendData(MetricValuePtr v) {
  absl::MutexLock send(&sendMu_);
  absl::MutexLock batch(&batchMu_);
  items_.push_back(std::move(v));
  return items_.size();
}

std::span<MetricValuePtr> ReceiveData::sendingBatch() ABSL_NO_THREAD_SAFETY_ANALYSIS {
  return std::span<MetricValuePtr>(items_);
}

std::span<const StringValue> ReceiveData::sendingStrings() ABSL_NO_THREAD_SAFETY_ANALYSIS {
  return std::span<const StringValue>(sendingStrings_);
}

ReceiveData::Held* ReceiveData::heldFor(const std::string& directory)
    ABSL_NO_THREAD_SAFETY_ANALYSIS {
  for (Held& h : held_) {
    if (h.directory == directory) return &h;
  }
  return nullptr;
}

bool ReceiveData::retryHeld(const std::string& directory) {
  Held* h = heldFor(directory);
  if (h == nullptr || h->values == 0) return true;
  if (std::find(retried_.begin(), retried_.end(), directory) != retried_.end()) return false;
  retried_.push_back(directory);
  {
    absl::MutexLock lock(&batchMu_);
    if (exited_) return false;
  }
  size_t written = 0;
  while (!h->batches.empty()) {
    const std::vector<PackedValue>& front = h->batches.front();
    MetricValueList values;
    values.reserve(front.size());
    for (const PackedValue& p : front) values.push_back(p.Unpack());
    StoreOutcome out;
    (void)StoreBatch(directory, values, &out, StoreLog::kQuiet);
    const size_t done = values.size() - out.unwritten;
    written += done;
    core::HeldValuesNum.fetch_sub(static_cast<int64_t>(done));
    absl::MutexLock lock(&batchMu_);
    if (exited_) return false;
    h->values -= done;
    if (out.unwritten == 0) {
      h->batches.pop_front();
      continue;
    }
    std::vector<PackedValue> rest;
    rest.reserve(out.unwritten);
    for (size_t i : out.unwrittenAt) rest.push_back(std::move(h->batches.front()[i]));
    h->batches.front() = std::move(rest);
    break;
  }
  if (written > 0) {
    core::INFOF(
        "[cache][sendData] %d held values written to the spill files of %s (%d still held)\n",
        written, directory, h->values);
  }
  return h->values == 0;
}

void ReceiveData::sendHeld(const std::string& directory, SendRoute route, const Pauses& pauses) {
  Held* h = heldFor(directory);
  if (h == nullptr || h->values == 0) return;
  size_t sent = 0;
  while (!h->batches.empty() && !stop_.stop_requested()) {
    MetricValueList values;
    values.reserve(h->batches.front().size());
    for (const PackedValue& p : h->batches.front()) values.push_back(p.Unpack());
    if (!SendWithRetries(std::span<MetricValuePtr>(values), route, pauses)) break;
    sent += values.size();
    core::HeldValuesNum.fetch_sub(static_cast<int64_t>(values.size()));
    absl::MutexLock lock(&batchMu_);
    // The termination spill has written them meanwhile: a duplicate, not a loss.
    if (exited_) return;
    h->values -= values.size();
    h->batches.pop_front();
  }
  if (sent > 0) {
    core::INFOF(
        "[cache][sendData] %d held values sent to the transfer service, as the spill files of %s "
        "cannot be written (%d still held)\n",
        sent, directory, h->values);
  }
}

void ReceiveData::hold(const std::string& directory, std::span<const MetricValuePtr> batch,
                       const std::vector<size_t>& at, const absl::Status& error) {
  std::vector<PackedValue> packed;
  packed.reserve(at.size());
  for (size_t i : at) packed.emplace_back(*batch[i]);
  size_t dropped = 0;
  size_t heldNow = 0;
  size_t heldBefore = 0;
  {
    absl::MutexLock lock(&batchMu_);
    Held* h = heldFor(directory);
    if (h == nullptr) {
      h = &held_.emplace_back();
      h->directory = directory;
    }
    heldBefore = h->values;
    h->values += packed.size();
    h->batches.push_back(std::move(packed));
    // Beyond the limit the oldest values go first.
    while (h->values > heldLimit_ && !h->batches.empty()) {
      std::vector<PackedValue>& oldest = h->batches.front();
      const size_t over = h->values - heldLimit_;
      if (oldest.size() <= over) {
        dropped += oldest.size();
        h->values -= oldest.size();
        h->batches.pop_front();
      } else {
        oldest.erase(oldest.begin(), oldest.begin() + static_cast<ptrdiff_t>(over));
        dropped += over;
        h->values -= over;
      }
    }
    heldNow = h->values;
  }
  core::HeldValuesNum.fetch_add(static_cast<int64_t>(at.size()) - static_cast<int64_t>(dropped));
  // The oldest go first: values of this batch are dropped only after all held before it.
  const size_t droppedNew = dropped > heldBefore ? dropped - heldBefore : 0;
  if (at.size() > droppedNew) {
    ERRORF(
        "[cache][sendData] spill failed, %d values held in memory until they can be written "
        "(%d held for %s): %v\n",
        at.size() - droppedNew, heldNow, directory, error);
  }
  if (dropped > 0) {
    core::LostValuesNum.fetch_add(static_cast<int64_t>(dropped));
    ERRORF("[cache][sendData] spill failed, %d values lost: more than %d values held for %s: %v\n",
           dropped, heldLimit_, directory, error);
  }
}

size_t ReceiveData::startToStore(const std::string& directory) {
  std::span<MetricValuePtr> batch = sendingBatch();
  const size_t values = std::count_if(batch.begin(), batch.end(),
                                      [](const MetricValuePtr& v) { return v != nullptr; });
  // Held values go first; while they cannot be written the batch joins them unwritten.
  StoreOutcome out;
  absl::Status st;
  if (Held* h = heldFor(directory); h != nullptr && h->values > 0 && !retryHeld(directory)) {
    st = absl::UnavailableError("spill files of " + directory + " cannot be written yet");
    for (size_t i = 0; i < batch.size(); ++i) {
      if (batch[i] != nullptr) out.unwrittenAt.push_back(i);
    }
    out.unwritten = values;
  } else {
    // A failure is reported once below, by hold(), with its cause and what became of the values.
    st = StoreBatch(directory, batch, &out, StoreLog::kQuiet);
  }
  // Only the two spill directories come here; the gray one is the directory that is not the main.
  NoteSpilled(directory != core::Config()->resend.datadir, directory,
              values > out.unwritten ? values - out.unwritten : 0);
  if (out.unwritten > 0) hold(directory, batch, out.unwrittenAt, st);
  return out.unwritten;
}

void ReceiveData::keepFailed(bool resend, const std::string& directory) {
  if (resend) {
    startToStore(directory);
    return;
  }
  // With resend off a failed batch is dropped on purpose; it is counted all the same.
  std::span<MetricValuePtr> batch = sendingBatch();
  core::LostValuesNum.fetch_add(std::count_if(
      batch.begin(), batch.end(), [](const MetricValuePtr& v) { return v != nullptr; }));
}

void ReceiveData::storeStrings() {
  std::span<const StringValue> strings = sendingStrings();
  const std::string dir = StringSpillDir(core::Config()->resend.datadir);
  StoreOutcome out;
  // Reported once below, with what became of the values.
  absl::Status st = StoreBatch(dir, strings, &out, StoreLog::kQuiet);
  NoteSpilled(false, dir, strings.size() - out.unwritten);
  if (out.unwritten > 0) {
    core::LostValuesNum.fetch_add(static_cast<int64_t>(out.unwritten));
    ERRORF("[cache][sendData] spill failed, %d string values lost: %v\n", out.unwritten, st);
  }
}

void ReceiveData::sendStrings(int64_t now, bool mainRefused, const Pauses& pauses) {
  std::span<const StringValue> strings = sendingStrings();
  if (strings.empty()) return;
  auto cfg = core::Config();
  if (mainRefused || windowOpen(core::StartSleepTime.load(), core::SleepTime.load(), now)) {
    storeStrings();
  } else if (SendWithRetries(strings, SendRoute::kBatchString, pauses)) {
    return;
  } else if (cfg->resend.enabled) {
    storeStrings();
  } else {
    // With resend off a failed batch is dropped on purpose; it is counted all the same.
    core::LostValuesNum.fetch_add(static_cast<int64_t>(strings.size()));
  }
}

int64_t ReceiveData::sendLocked() {
  auto cfg = core::Config();
  const int64_t now = common::NowUnix();
  const Pauses pauses(stop_.get_token(), clock_);
  core::ReqCount.fetch_add(1);
  std::span<MetricValuePtr> batch = sendingBatch();
  retried_.clear();
  {
    // The text samples put from now on wait for the next send.
    absl::MutexLock lock(&batchMu_);
    sendingStrings_.swap(strings_);
  }

  // A send for text samples alone (no value came since the last one) has no batch to deliver.
  const bool hasBatch = !batch.empty();
  bool mainAnswers = false;
  bool mainRefused = false;
  if (hasBatch) {
    if (windowOpen(core::StartSleepTime.load(), core::SleepTime.load(), now)) {
      startToStore(cfg->resend.datadir);
    } else if (SendWithRetries(batch, SendRoute::kBatch, pauses)) {
      mainAnswers = true;
    } else {
      mainRefused = true;
      keepFailed(cfg->resend.enabled, cfg->resend.datadir);
    }
  }
  sendStrings(now, mainRefused, pauses);

  bool grayAnswers = false;
  if (!hasBatch) {
    // Text samples have no gray copy.
  } else if (windowOpen(core::StartSleepTimeGray.load(), core::SleepTimeGray.load(), now)) {
    fmt::printf(
        "===>[gray] reqNum: %d, success: %d, failed: %d, StartSleepTime: %d, sleep time: %d\n",
        core::ReqCount.load(), core::SuccessCountGray.load(), core::FailedCountGray.load(),
        core::StartSleepTimeGray.load(), core::SleepTimeGray.load());
    std::fflush(stdout);
    startToStore(cfg->resend.datadirgray);
  } else if (!cfg->transfer.gray.empty()) {
    if (SendWithRetries(batch, SendRoute::kBatchGray, pauses)) {
      grayAnswers = true;
    } else {
      keepFailed(cfg->resend.enabled, cfg->resend.datadirgray);
    }
  }

  // Values held from earlier sends are tried at every send, so they reach the disk soon after it
  // can be written again, whether or not this batch was delivered. Those the disk still refuses
  // go to their service when it has just taken this batch: a disk that stays full then keeps
  // nothing in memory once the back end answers.
  std::vector<std::string> heldDirs;
  {
    absl::MutexLock lock(&batchMu_);
    for (const Held& h : held_) {
      if (h.values > 0) heldDirs.push_back(h.directory);
    }
  }
  for (const std::string& dir : heldDirs) {
    if (retryHeld(dir)) continue;
    if (mainAnswers && dir == cfg->resend.datadir) {
      sendHeld(dir, SendRoute::kBatch, pauses);
    } else if (grayAnswers && dir == cfg->resend.datadirgray) {
      sendHeld(dir, SendRoute::kBatchGray, pauses);
    }
  }

  absl::MutexLock lock(&batchMu_);
  items_.clear();
  sendingStrings_.clear();
  return now;
}

void ReceiveData::sendData() {
  int64_t now;
  {
    absl::MutexLock send(&sendMu_);
    now = sendLocked();
  }
  evaluateWindows(now);
}

bool ReceiveData::consumeOnce(int64_t queuelen, std::stop_token st) {
  // While `taking_` is set the consumer may hold a value outside the queue and the batch; the
  // termination spill waits for it to be parked in inHand_. Once the spill began (it requests the
  // stop first) no further value is taken.
  {
    absl::MutexLock batch(&batchMu_);
    if (st.stop_requested() || stop_.stop_requested()) return false;
    taking_ = true;
  }
  std::optional<PackedValue> v = receiveQueue_.Pop(st);
  MetricValuePtr taken = v.has_value() ? v->Unpack() : nullptr;
  {
    absl::MutexLock batch(&batchMu_);
    inHand_ = std::move(taken);
    taking_ = false;
  }
  if (!v.has_value()) return false;
  if (static_cast<int64_t>(receiveQueue_.size()) >= queuelen) {
    // Producers are waiting on a full queue: the operator's signal that sends cannot keep up.
    // The value is kept all the same.
    ERROR("[cache][StoreMetricValue] receiveQueue len exceed!");
  }
  int64_t now;
  {
    absl::MutexLock send(&sendMu_);
    size_t n;
    {
      absl::MutexLock batch(&batchMu_);
      if (inHand_ != nullptr) items_.push_back(std::move(inHand_));
      n = items_.size();
    }
    if (static_cast<int64_t>(n) < core::Config()->package.size) return true;
    now = sendLocked();
  }
  evaluateWindows(now);
  return true;
}

bool ReceiveData::timerTick() {
  int64_t now;
  {
    absl::MutexLock send(&sendMu_);
    {
      absl::MutexLock batch(&batchMu_);
      if (items_.empty() && strings_.empty()) return false;
    }
    now = sendLocked();
  }
  evaluateWindows(now);
  return true;
}

void ReceiveData::StoreMetricValue(int64_t queuelen) {
  consumer_ = std::jthread([this, queuelen] {
    pthread_setname_np(pthread_self(), "agent-consumer");
    std::stop_token st = stop_.get_token();
    Pauses(st, clock_).Seconds(10);
    if (st.stop_requested()) return;
    std::printf("[cache][PackageDataTimer] start consumer data.\n");
    std::fflush(stdout);
    while (consumeOnce(queuelen, st)) {
    }
  });
}

common::Timer::TaskId ReceiveData::PackageDataTimer(common::Timer& timer, int64_t frequency) {
  const auto period = std::chrono::seconds(std::max<int64_t>(frequency, 1));
  auto task = std::make_shared<TickTask>();
  common::Timer* owner = &timer;
  absl::MutexLock lock(&task->mu);  // a tick before the id is stored waits for it
  task->rd = this;
  task->id = timer.Every(
      "package-data", period, period,
      [task, owner](std::stop_token) {
        absl::MutexLock lock(&task->mu);
        if (task->rd != nullptr) {
          task->rd->timerTick();
        } else {
          owner->Cancel(task->id);
        }
      },
      common::Timer::kOnWorker);
  absl::MutexLock tasks(&tasksMu_);
  ticks_.push_back(task);
  return task->id;
}

ExitSpill ReceiveData::SpillOnExit() {
  auto cfg = core::Config();
  // Stop taking values and skip the pauses of a send in progress.
  stop_.request_stop();
  std::vector<std::string> dirs{cfg->resend.datadir};
  if (!cfg->transfer.gray.empty()) dirs.push_back(cfg->resend.datadirgray);
  ExitSpill out;
  size_t pending = 0;
  size_t lostMain = 0;
  size_t stringsPending = 0;
  size_t stringsLost = 0;
  {
    absl::MutexLock lock(&batchMu_);
    // Wait (bounded) for a value the consumer has just taken to be parked where it can be seen.
    batchMu_.AwaitWithTimeout(absl::Condition(
                                  +[](bool* taking) { return !*taking; }, &taking_),
                              kTakingWait);
    std::vector<PackedValue> packed;
    receiveQueue_.PopUpTo(packed, std::numeric_limits<size_t>::max());
    MetricValueList waiting;
    waiting.reserve(packed.size());
    for (const PackedValue& p : packed) waiting.push_back(p.Unpack());
    // The batch is read, not taken: a send may be reading it at the same time. A duplicate of a
    // batch that is delivered meanwhile is acceptable; losing it is not.
    std::span<const MetricValuePtr> parts[] = {
        std::span<const MetricValuePtr>(items_),
        std::span<const MetricValuePtr>(&inHand_, inHand_ != nullptr ? 1 : 0),
        std::span<const MetricValuePtr>(waiting)};
    for (const auto& part : parts) pending += part.size();
    size_t heldTotal = 0;
    for (size_t d = 0; d < dirs.size(); ++d) {
      // The values held for this directory go first, then what is pending.
      MetricValueList held;
      for (const Held& h : held_) {
        if (h.directory != dirs[d]) continue;
        for (const auto& b : h.batches) {
          for (const PackedValue& p : b) held.push_back(p.Unpack());
        }
      }
      heldTotal += held.size();
      if (d == 0) pending += held.size();
      std::span<const MetricValuePtr> all[] = {std::span<const MetricValuePtr>(held), parts[0],
                                               parts[1], parts[2]};
      for (const auto& part : all) {
        if (part.empty()) continue;
        size_t unwritten = 0;
        absl::Status st = StoreBatch(dirs[d], part, &unwritten);
        if (unwritten == 0) continue;
        if (out.error.ok()) out.error = st;
        out.lost += unwritten;
        if (d == 0) lostMain += unwritten;
      }
    }
    // Values held for a directory no longer configured stay unwritten: they are lost as well.
    size_t heldAll = 0;
    for (const Held& h : held_) heldAll += h.values;
    if (heldAll > heldTotal) {
      out.lost += heldAll - heldTotal;
      if (out.error.ok()) out.error = absl::UnavailableError("spill directory no longer in use");
    }
    // The held values now count as written or lost; a send still running stops writing them.
    exited_ = true;
    // Text samples waiting or being sent go to their own directory.
    std::vector<StringValue> strings(sendingStrings_.begin(), sendingStrings_.end());
    strings.insert(strings.end(), strings_.begin(), strings_.end());
    if (!strings.empty()) {
      StoreOutcome stringsOut;
      absl::Status st = StoreBatch(StringSpillDir(cfg->resend.datadir), strings, &stringsOut);
      stringsPending = strings.size();
      stringsLost = stringsOut.unwritten;
      if (stringsLost > 0) {
        out.lost += stringsLost;
        if (out.error.ok()) out.error = st;
      }
    }
  }
  out.stored = pending - lostMain + stringsPending - stringsLost;
  if (out.lost > 0) {
    core::LostValuesNum.fetch_add(static_cast<int64_t>(out.lost));
    ERRORF("[cache][SpillOnExit] %d pending values could not be written to spill files: %v\n",
           out.lost, out.error);
  }
  return out;
}

void ReceiveData::Stop() {
  stop_.request_stop();
  std::vector<std::shared_ptr<TickTask>> ticks;
  {
    absl::MutexLock tasks(&tasksMu_);
    ticks.swap(ticks_);
  }
  for (const auto& task : ticks) {
    absl::MutexLock lock(&task->mu);  // waits for a tick in progress
    task->rd = nullptr;
  }
  if (consumer_.joinable()) consumer_.join();
}

size_t ReceiveData::pendingSize() const {
  absl::MutexLock lock(&batchMu_);
  return items_.size();
}

size_t ReceiveData::pendingStrings() const {
  absl::MutexLock lock(&batchMu_);
  return strings_.size();
}

size_t ReceiveData::heldSize(const std::string& directory) const {
  absl::MutexLock lock(&batchMu_);
  for (const Held& h : held_) {
    if (h.directory == directory) return h.values;
  }
  return 0;
}

ReceiveData& MakeReceiveDataCache(int64_t queuelen) {
  auto fresh = std::make_unique<ReceiveData>(queuelen);
  absl::MutexLock lock(&gCacheMu);
  if (gCache == nullptr) gCache = new std::unique_ptr<ReceiveData>();
  gCache->swap(fresh);
  return **gCache;
}

ReceiveData* ReceiveDataCache() {
  absl::MutexLock lock(&gCacheMu);
  return gCache == nullptr ? nullptr : gCache->get();
}

std::optional<ExitSpill> SpillReceiveDataCacheWithin(std::chrono::milliseconds budget) {
  ReceiveData* rd = ReceiveDataCache();
  if (rd == nullptr) return std::nullopt;
  struct Result {
    absl::Mutex mu;
    std::optional<ExitSpill> spill ABSL_GUARDED_BY(mu);
  };
  auto result = std::make_shared<Result>();
  // Detached: on a time-out the process ends under it, which is the point of the bound.
  std::thread([rd, result] {
    ExitSpill spill = rd->SpillOnExit();
    absl::MutexLock lock(&result->mu);
    result->spill = std::move(spill);
  }).detach();
  std::optional<ExitSpill> out;
  {
    absl::MutexLock lock(&result->mu);
    result->mu.AwaitWithTimeout(
        absl::Condition(
            +[](std::optional<ExitSpill>* s) { return s->has_value(); }, &result->spill),
        absl::FromChrono(budget));
    out = result->spill;
  }
  if (out.has_value()) {
    core::INFOF("[cache][SpillOnExit] %d pending values written to spill files\n", out->stored);
  } else {
    core::ERRORF("[cache][SpillOnExit] spill files not written within %d ms\n", budget.count());
  }
  return out;
}

}  // namespace agent::buffer
