/*
 * Picks a fixed set of sizes out of meminfo text by key and derives the used swap once all lines
 * are seen, so line order does not matter. MemInfo only adds the file read.
 */
#include "src/sys/meminfo.h"

#include <vector>

#include "src/common/file.h"
#include "src/sys/parse.h"

namespace agent::sys {

Mem ParseMemInfo(std::string_view text) {
  Mem m;
  struct Want {
    std::string_view key;
    uint64_t* field;
  };
  const Want want[] = {
      {"Buffers:", &m.Buffers},           {"Cached:", &m.Cached},
      {"MemTotal:", &m.MemTotal},         {"MemFree:", &m.MemFree},
      {"MemAvailable:", &m.MemAvailable}, {"SwapTotal:", &m.SwapTotal},
      {"SwapFree:", &m.SwapFree},
  };
  std::vector<std::string_view> fields;
  ForEachLine(text, [&](std::string_view line) {
    SplitFields(line, fields);
    if (fields.size() != 3) return;
    for (const Want& w : want) {
      // The whole key is compared, colon included, so "SwapCached:" is not taken for "Cached:". If
      // a key repeats, the last number that parses wins.
      if (fields[0] != w.key) continue;
      if (auto v = ParseUint(fields[1]); v.ok()) *w.field = *v;
      return;
    }
  });
  // A swap device reporting more free than total is garbled input: count nothing as used.
  m.SwapUsed = m.SwapTotal >= m.SwapFree ? m.SwapTotal - m.SwapFree : 0;
  return m;
}

absl::StatusOr<Mem> MemInfo(const FsRoot& root) {
  auto text = common::ToString(root.Path(kProcMeminfo));
  if (!text.ok()) return text.status();
  return ParseMemInfo(*text);
}

}  // namespace agent::sys
