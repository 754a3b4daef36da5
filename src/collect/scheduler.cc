/*
 * Turns a registry into timer tasks that gather metrics and hand them to a sink. BuildMappers
 * binds each collector to its root and groups them by period, Collect schedules one repeating task
 * per group, and collectOnce runs a group, stamps its records and queues them. StartSamplers
 * separately schedules the passes that refresh the histories some collectors compute from.
 */
#include "src/collect/scheduler.h"

#include <utility>

#include "src/common/random.h"
#include "src/core/collect_stats.h"
#include "src/core/log.h"

namespace agent::collect {

MetricSink QueueSink(common::BoundedQueue<MetricValuePtr>& q) {
  // The queue is captured by reference, so it must outlive every copy of the sink.
  return [&q](MetricValuePtr v, std::stop_token st) { return q.Push(std::move(v), st); };
}

Mappers BuildMappers(const Registry& reg, const core::GlobalConfig& cfg, const sys::FsRoot& root) {
  Mappers m;
  for (const auto& group : reg.Groups()) {
    FuncsAndInterval g;
    // Groups() leaves out empty groups, so front() exists, and Registry::Add ensures that its
    // period holds for the whole group.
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

int64_t collectOnce(int64_t interval, const std::vector<NamedCollector>& fs, common::TimePoint now,
                    const MetricSink& sink, std::stop_token st) {
  MetricValueList items;
  for (const NamedCollector& c : fs) {
    CollectResult r = c.fn();
    // No list is logged as an error and an empty list as information; neither stops the remaining
    // collectors.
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

  // Counted before delivery, so records the sink later refuses are included.
  core::BuiltInProcesNum.fetch_add(static_cast<int64_t>(items.size()));
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(common::Now() - now);
  core::UpdateBuiltInLatency(std::max<int64_t>(0, elapsed.count()));
  if (items.empty()) return 0;

  // The records of one run share its start time, however long the collectors took.
  const int64_t ts =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  int64_t queued = 0;
  for (auto& v : items) {
    v->set_endpoint(core::Config()->ip);
    v->set_timestamp(ts);
    v->set_frequency(interval);
    // Returning here leaves LastUploadTime unchanged, as does a run without records.
    if (!sink(std::move(v), st)) return queued;  // the queue is gone: the process is ending
    ++queued;
  }
  core::LastUploadTime.store(common::NowUnix());
  return queued;
}

std::vector<common::Timer::TaskId> Collect(const Mappers& mappers, MetricSink sink,
                                           common::Timer& timer,
                                           std::chrono::milliseconds first_delay) {
  std::vector<common::Timer::TaskId> tasks;
  if (!core::Config()->transfer.enabled) {
    core::WARN("[cron][Collect] transfer is disable");
    return tasks;
  }
  tasks.reserve(mappers.size());
  for (const FuncsAndInterval& g : mappers) {
    const int64_t interval = g.Interval < 1 ? 60 : g.Interval;
    const auto period = std::chrono::seconds(interval);
    // The random part spreads the groups out: with no first_delay, interval 60 and a draw of 17,
    // the first run comes after 77 seconds.
    const auto first = first_delay + std::chrono::seconds(common::RandInt(interval)) + period;
    std::string name = "collect";
    for (const NamedCollector& c : g.Fs) name += " " + c.name;
    tasks.push_back(timer.Every(
        std::move(name), first, period,
        [fs = g.Fs, interval, sink](std::stop_token st) {
          collectOnce(interval, fs, common::Now(), sink, st);
        },
        common::Timer::kOnWorker));
  }
  return tasks;
}

void historyPass(const Registry& reg, const sys::FsRoot& root) {
  for (const CollectorEntry& e : reg.entries()) {
    if (e.sampler && !e.sampler->period) e.sampler->pass(root);
  }
}

void StartSamplers(common::Timer& timer, const Registry& reg, const sys::FsRoot& root) {
  for (const CollectorEntry& e : reg.entries()) {
    if (!e.sampler || !e.sampler->period) continue;
    // This points into the registry's entries, so the registry must outlive the timer's tasks and
    // gain no entries after this call.
    const Sampler* s = &*e.sampler;
    timer.EachAfter(
        "sampler " + e.name, std::chrono::seconds(0),
        [s] { return std::chrono::duration_cast<common::MonoClock::duration>(s->period()); },
        [s, root](std::stop_token) { s->pass(root); }, common::Timer::kOnWorker);
  }
  timer.Every(
      "history", std::chrono::seconds(0), std::chrono::seconds(1),
      [&reg, root](std::stop_token) { historyPass(reg, root); }, common::Timer::kInline);
}

void InitDataHistory(common::Timer& timer, const sys::FsRoot& root) {
  // DefaultRegistry is never destroyed, which meets the lifetime that StartSamplers needs.
  StartSamplers(timer, DefaultRegistry(), root);
}

}  // namespace agent::collect
