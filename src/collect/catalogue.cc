/*
 * Groups the catalogue's records by category and renders them as JSON. MetricOverview builds the
 * table once, and MetricOverviewJson walks it at each call, so a record added to a list here shows
 * up in the JSON with no further change.
 */
#include "src/collect/catalogue.h"

#include <nlohmann/json.hpp>

namespace agent::collect {

const std::map<MetricType, std::optional<std::vector<Metric>>>& MetricOverview() {
  // Initialising a function-local static is thread-safe, so concurrent first callers get one
  // table. It is allocated and never deleted, which keeps the returned reference valid even while
  // other statics are destroyed at exit.
  static const auto* overview = [] {
    auto* m = new std::map<MetricType, std::optional<std::vector<Metric>>>();
    auto& o = *m;
    o["cpu"] = std::vector<Metric>{CpuUsage,
                                   CpuIoWait,
                                   CpuIrq,
                                   CpuSoftIrq,
                                   CpuIdle,
                                   CpuUser,
                                   CpuNice,
                                   CpuSystem,
                                   CpuSteal,
                                   CpuGuest,
                                   CpuSoftIrqHigher50,
                                   CpuSoftIrqHigher70,
                                   CpuSoftIrqHigher85,
                                   CpuSoftIrqHigher90};
    o["disk"] = std::vector<Metric>{
        DiskUsed,       DiskFree,       DiskUsedPercent,       DiskFreePercent,      DiskFsReadOnly,
        DiskInodesFree, DiskInodesUsed, DiskInodesFreePercent, DiskInodesUsedPercent};
    o["io"] = std::vector<Metric>{DiskIoRead, DiskIoReadReq, DiskIoRrqm,     DiskIoUtil,
                                  DiskIoWait, DiskIoWrite,   DiskIoWriteReq, DiskIoWrqm};
    o["load"] = std::vector<Metric>{LoadAvg1Min, LoadAvg5Min, LoadAvg15Min};
    // The key is entered without a list on purpose of the output: it appears as null in the JSON,
    // whereas a category left out of the map would not appear at all.
    o["net"] = std::nullopt;
    o["memory"] = std::nullopt;
    o["socket"] = std::nullopt;
    o["process"] = std::nullopt;
    o["process"] = std::vector<Metric>{
        ProcETime,    ProcOpenFile,     ProcMemRss,       ProcAlive,        ProcMemUsage,
        ProcCpuUsage, ProcCountStatusR, ProcCountStatusD, ProcCountStatusS, ProcCountStatusZ};
    o["kernel_log"] = std::nullopt;
    o["self_monitor"] = std::nullopt;
    return m;
  }();
  return *overview;
}

std::string MetricOverviewJson() {
  // Records keep their field order; the map already iterates its categories sorted.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [category, records] : MetricOverview()) {
    if (!records) {
      out[category] = nullptr;
      continue;
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Metric& m : *records) {
      // Braces holding only pairs that start with a string become a JSON object. The plain json
      // type would sort the fields and put Annotation first.
      list.push_back({{"Name", m.Name}, {"NameCHN", m.NameCHN}, {"Annotation", m.Annotation}});
    }
    out[category] = std::move(list);
  }
  return out.dump();
}

}  // namespace agent::collect
