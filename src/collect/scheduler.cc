#include "src/collect/scheduler.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "src/common/random.h"
#include "src/core/collect_stats.h"
#include "src/core/log.h"

namespace agent::collect {
namespace {

using std::chrono::steady_clock;

// Sleeps until `deadline` or a stop request; false when stopped.
bool sleepUntil(std::stop_token st, steady_clock::time_point deadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait_until(lk, st, deadline, [] { return false; });
  return !st.stop_requested();
}

bool sleepFor(std::stop_token st, steady_clock::duration d) {
  return sleepUntil(st, steady_clock::now() + d);
}

}  // namespace

MetricSink QueueSink(common::BoundedQueue<MetricValuePtr>& q) {
  return [&q](MetricValuePtr v, std::stop_token st) { return q.Push(std::move(v), st); };
}

Mappers BuildMappers(const Registry& reg, const core::GlobalConfig& cfg, const sys::FsRoot& root) {
  Mappers m;
  for (const auto& group : reg.Groups()) {
    FuncsAndInterval g;
    g.Interval = GroupPeriod(group.front()->interval, cfg);
    for (const CollectorEntry* e : group) {
      // The function is copied with the state it holds, so the table outlives the registry.
      g.Fs.push_back({e->name, [fn = e->collect, root] { return fn(root); }});
    }
    m.push_back(std::move(g));
  }
  return m;
}

Mappers BuildMappers(const core::GlobalConfig& cfg, const sys::FsRoot& root) {
  return BuildMappers(DefaultRegistry(), cfg, root);
}

Mappers BuildMappers() { return BuildMappers(*core::Config()); }

int64_t collectOnce(int64_t interval, const std::vector<NamedCollector>& fs,
                    common::TimePoint now, const MetricSink& sink, std::stop_token st) {
  MetricValueList items;
  for (const NamedCollector& c : fs) {
    CollectResult r = c.fn();
    if (!r) {
      core::ERRORF("[cron][collect] items is nil, func name: %s\n", c.name);
      continue;
    }
    if (r->empty()) {
      core::INFOF("[cron][collect] items length is 0, func name: %s\n", c.name);
      continue;
    }
    if (items.empty()) {
      items = std::move(*r);
    } else {
      for (auto& v : *r) items.push_back(std::move(v));
    }
  }

  core::BuiltInProcesNum.fetch_add(static_cast<int64_t>(items.size()));
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(common::Now() - now);
  core::UpdateBuiltInLatency(std::max<int64_t>(0, elapsed.count()));
  if (items.empty()) return 0;

  const int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  int64_t queued = 0;
  for (auto& v : items) {
    v->set_endpoint(core::Config()->ip);
    v->set_timestamp(ts);
    v->set_frequency(interval);
    if (!sink(std::move(v), st)) return queued;  // the queue is gone: the process is ending
    ++queued;
  }
  core::LastUploadTime.store(common::NowUnix());
  return queued;
}

steady_clock::time_point nextCycleStart(steady_clock::time_point origin,
                                        steady_clock::duration period,
                                        steady_clock::time_point cycle_start,
                                        steady_clock::time_point cycle_end) {
  // The first tick after the cycle started.
  auto since = cycle_start - origin;
  auto k = since < steady_clock::duration::zero() ? 0 : since / period;
  steady_clock::time_point tick = origin + (k + 1) * period;
  return tick <= cycle_end ? cycle_end : tick;
}

void collect(std::stop_token st, int64_t interval, const std::vector<NamedCollector>& fs,
             const MetricSink& sink) {
  if (interval < 1) interval = 60;
  if (!sleepFor(st, std::chrono::seconds(common::RandInt(interval)))) return;
  const steady_clock::duration period = std::chrono::seconds(interval);
  const steady_clock::time_point origin = steady_clock::now();
  steady_clock::time_point start = origin + period;
  while (sleepUntil(st, start)) {
    steady_clock::time_point began = std::max(start, steady_clock::now());
    collectOnce(interval, fs, common::Now(), sink, st);
    start = nextCycleStart(origin, period, began, steady_clock::now());
  }
}

std::vector<std::jthread> Collect(const Mappers& mappers, MetricSink sink,
                                  std::chrono::milliseconds first_sleep) {
  std::this_thread::sleep_for(first_sleep);
  std::vector<std::jthread> tasks;
  if (!core::Config()->transfer.enabled) {
    core::WARN("[cron][Collect] transfer is disable");
    return tasks;
  }
  tasks.reserve(mappers.size());
  for (const FuncsAndInterval& g : mappers) {
    tasks.emplace_back([g, sink](std::stop_token st) { collect(st, g.Interval, g.Fs, sink); });
  }
  return tasks;
}

void historyPass(const Registry& reg, const sys::FsRoot& root) {
  for (const CollectorEntry& e : reg.entries()) {
    if (e.sampler && !e.sampler->period) e.sampler->pass(root);
  }
}

void RunSamplers(std::stop_token st, const Registry& reg, const sys::FsRoot& root) {
  std::vector<std::jthread> own;
  for (const CollectorEntry& e : reg.entries()) {
    if (!e.sampler || !e.sampler->period) continue;
    own.emplace_back([st, &s = *e.sampler, root] {
      do {
        s.pass(root);
      } while (sleepFor(st, s.period()));
    });
  }
  do {
    historyPass(reg, root);
  } while (sleepFor(st, std::chrono::seconds(1)));
}

void InitDataHistory(std::stop_token st, sys::FsRoot root) {
  RunSamplers(st, DefaultRegistry(), root);
}

}  // namespace agent::collect
