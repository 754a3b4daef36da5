#include "src/buffer/receive_data.h"

#include <fmt/printf.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "src/buffer/pause.h"
#include "src/buffer/spill.h"
#include "src/common/clock.h"
#include "src/core/buffer_stats.h"
#include "src/core/config.h"
#include "src/core/log.h"
#include "src/core/transfer_stats.h"
#include "src/transport/transfer_client.h"

namespace agent::buffer {
namespace {

using core::ERROR;

std::mutex gCacheMu;
std::unique_ptr<ReceiveData> gCache;  // guarded by gCacheMu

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

ReceiveData::ReceiveData(int64_t queuelen) : receiveQueue_(capacityOf(queuelen)) {}

ReceiveData::~ReceiveData() { Stop(); }

bool ReceiveData::Put(MetricValuePtr v, std::stop_token st) {
  if (v == nullptr) return true;
  return receiveQueue_.Push(PackedValue(*v), st);
}

std::function<bool(MetricValuePtr, std::stop_token)> ReceiveData::Sink() {
  return [this](MetricValuePtr v, std::stop_token st) { return Put(std::move(v), st); };
}

size_t ReceiveData::appendData(MetricValuePtr v) {
  std::lock_guard send(sendMu_);
  std::lock_guard batch(batchMu_);
  items_.push_back(std::move(v));
  return items_.size();
}

void ReceiveData::startToStore(const std::string& directory) {
  // Errors are logged by the store; the batch is emptied by the send in any case.
  (void)StoreBatch(directory, std::span<const MetricValuePtr>(items_));
}

int64_t ReceiveData::sendLocked() {
  auto cfg = core::Config();
  const int64_t now = common::NowUnix();
  std::stop_token st = stop_.get_token();
  core::ReqCount.fetch_add(1);
  // Only this send changes items_ while it holds sendMu_, so the batch is read without batchMu_.
  std::span<MetricValuePtr> batch(items_);

  if (windowOpen(core::StartSleepTime.load(), core::SleepTime.load(), now)) {
    startToStore(cfg->resend.datadir);
  } else {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0) {
        core::TransferRetryNum.fetch_add(1);
        PauseSeconds(attempt == 1 ? 5 : 30, st);
      }
      if (transport::Update(batch, attempt).ok()) {
        core::SuccessCount.fetch_add(1);
        break;
      }
      core::FailedCount.fetch_add(1);
      ERROR("[cache][sendData] ReceiveData\xEF\xBC\x8C sender to transfer failed, retry ", attempt);
      if (attempt == 2 && cfg->resend.enabled) startToStore(cfg->resend.datadir);
    }
  }

  if (windowOpen(core::StartSleepTimeGray.load(), core::SleepTimeGray.load(), now)) {
    fmt::printf(
        "===>[gray] reqNum: %d, success: %d, failed: %d, StartSleepTime: %d, sleep time: %d\n",
        core::ReqCount.load(), core::SuccessCountGray.load(), core::FailedCountGray.load(),
        core::StartSleepTimeGray.load(), core::SleepTimeGray.load());
    std::fflush(stdout);
    startToStore(cfg->resend.datadirgray);
  } else if (!cfg->transfer.gray.empty()) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0) {
        core::TransferGrayRetryNum.fetch_add(1);
        PauseSeconds(attempt == 1 ? 5 : 30, st);
      }
      if (transport::UpdateGary(batch).ok()) {
        core::SuccessCountGray.fetch_add(1);
        break;
      }
      core::FailedCountGray.fetch_add(1);
      ERROR("[grpc][sendData] sender to transfer gray failed, retry ", attempt);
      if (attempt == 2 && cfg->resend.enabled) startToStore(cfg->resend.datadirgray);
    }
  }

  std::lock_guard lock(batchMu_);
  items_.clear();
  return now;
}

void ReceiveData::sendData() {
  int64_t now;
  {
    std::lock_guard send(sendMu_);
    now = sendLocked();
  }
  evaluateWindows(now);
}

bool ReceiveData::consumeOnce(int64_t queuelen, std::stop_token st) {
  // While `taking_` is set the consumer may hold a value outside the queue and the batch; the
  // termination spill waits for it to be parked in inHand_.
  taking_.store(true);
  std::optional<PackedValue> v = receiveQueue_.Pop(st);
  if (!v.has_value()) {
    taking_.store(false);
    return false;
  }
  MetricValuePtr taken = v->Unpack();
  {
    std::lock_guard batch(batchMu_);
    inHand_ = std::move(taken);
  }
  taking_.store(false);
  if (static_cast<int64_t>(receiveQueue_.size()) >= queuelen) {
    // Producers are waiting on a full queue: the operator's signal that sends cannot keep up.
    // The value is kept all the same.
    ERROR("[cache][StoreMetricValue] receiveQueue len exceed!");
  }
  int64_t now;
  {
    std::lock_guard send(sendMu_);
    size_t n;
    {
      std::lock_guard batch(batchMu_);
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
    std::lock_guard send(sendMu_);
    {
      std::lock_guard batch(batchMu_);
      if (items_.empty()) return false;
    }
    now = sendLocked();
  }
  evaluateWindows(now);
  return true;
}

void ReceiveData::StoreMetricValue(int64_t queuelen) {
  consumer_ = std::jthread([this, queuelen] {
    std::stop_token st = stop_.get_token();
    PauseSeconds(10, st);
    if (st.stop_requested()) return;
    std::printf("[cache][PackageDataTimer] start consumer data.\n");
    std::fflush(stdout);
    while (consumeOnce(queuelen, st)) {
    }
  });
}

void ReceiveData::PackageDataTimer(int64_t frequency) {
  const auto period = std::chrono::seconds(std::max<int64_t>(frequency, 1));
  timer_ = std::jthread([this, period] {
    std::stop_token st = stop_.get_token();
    const auto origin = std::chrono::steady_clock::now();
    int64_t handled = 0;  // index of the last tick handled; tick k falls at origin + k * period
    for (;;) {
      auto next = origin + (handled + 1) * period;
      if (!SleepFor(next - std::chrono::steady_clock::now(), st)) return;
      timerTick();
      int64_t fallen = (std::chrono::steady_clock::now() - origin) / period;
      // Ticks that fell during the send: one is held (run at once), the others are dropped.
      handled = fallen > handled + 1 ? fallen - 1 : handled + 1;
    }
  });
}

size_t ReceiveData::SpillOnExit() {
  auto cfg = core::Config();
  // Stop taking values and skip the pauses of a send in progress; wait briefly for a value the
  // consumer has just taken to be parked where it can be seen.
  stop_.request_stop();
  for (int i = 0; i < 100 && taking_.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<PackedValue> packed;
  receiveQueue_.PopUpTo(packed, std::numeric_limits<size_t>::max());
  MetricValueList waiting;
  waiting.reserve(packed.size());
  for (const PackedValue& p : packed) waiting.push_back(p.Unpack());
  std::vector<std::string> dirs{cfg->resend.datadir};
  if (!cfg->transfer.gray.empty()) dirs.push_back(cfg->resend.datadirgray);
  size_t n = 0;
  {
    // The batch is read, not taken: a send may be reading it at the same time. A duplicate of a
    // batch that is delivered meanwhile is acceptable; losing it is not.
    std::lock_guard lock(batchMu_);
    std::span<const MetricValuePtr> parts[] = {
        std::span<const MetricValuePtr>(items_),
        std::span<const MetricValuePtr>(&inHand_, inHand_ != nullptr ? 1 : 0),
        std::span<const MetricValuePtr>(waiting)};
    for (const auto& part : parts) n += part.size();
    for (const std::string& dir : dirs) {
      for (const auto& part : parts) {
        if (!part.empty()) (void)StoreBatch(dir, part);
      }
    }
  }
  return n;
}

void ReceiveData::Stop() {
  stop_.request_stop();
  if (consumer_.joinable()) consumer_.join();
  if (timer_.joinable()) timer_.join();
}

size_t ReceiveData::pendingSize() const {
  std::lock_guard lock(batchMu_);
  return items_.size();
}

ReceiveData& MakeReceiveDataCache(int64_t queuelen) {
  auto fresh = std::make_unique<ReceiveData>(queuelen);
  std::lock_guard lock(gCacheMu);
  gCache.swap(fresh);
  return *gCache;
}

ReceiveData* ReceiveDataCache() {
  std::lock_guard lock(gCacheMu);
  return gCache.get();
}

std::optional<size_t> SpillReceiveDataCacheWithin(std::chrono::milliseconds budget) {
  ReceiveData* rd = ReceiveDataCache();
  if (rd == nullptr) return std::nullopt;
  struct Result {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<size_t> n;  // guarded by mu
  };
  auto result = std::make_shared<Result>();
  // Detached: on a time-out the process ends under it, which is the point of the bound.
  std::thread([rd, result] {
    size_t n = rd->SpillOnExit();
    std::lock_guard lock(result->mu);
    result->n = n;
    result->cv.notify_all();
  }).detach();
  std::unique_lock lock(result->mu);
  result->cv.wait_for(lock, budget, [&] { return result->n.has_value(); });
  if (result->n.has_value()) {
    core::INFOF("[cache][SpillOnExit] %d pending values written to spill files\n", *result->n);
  } else {
    core::ERRORF("[cache][SpillOnExit] spill files not written within %d ms\n", budget.count());
  }
  return result->n;
}

}  // namespace agent::buffer
