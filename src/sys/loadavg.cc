/*
 * Takes the load averages from the start of the loadavg text; LoadAvg reads the file and leaves
 * the checking to ParseLoadAvg.
 */
#include "src/sys/loadavg.h"

#include <string>
#include <vector>

#include "src/common/file.h"
#include "src/sys/parse.h"

namespace agent::sys {

absl::StatusOr<Loadavg> ParseLoadAvg(std::string_view text) {
  std::vector<std::string_view> fields;
  SplitFields(text, fields);
  if (fields.size() < 3) {
    return absl::InvalidArgumentError("loadavg has " + std::to_string(fields.size()) +
                                      " fields, want at least 3");
  }
  Loadavg l;
  // In the same order as the text, so "0.5 0.7 0.9 1/200 4321" sets 0.5, 0.7 and 0.9 and ignores
  // the rest.
  double* const out[] = {&l.Avg1min, &l.Avg5min, &l.Avg15min};
  for (size_t i = 0; i < 3; ++i) {
    auto v = ParseFloat(fields[i]);
    if (!v.ok()) return v.status();
    *out[i] = *v;
  }
  return l;
}

absl::StatusOr<Loadavg> LoadAvg(const FsRoot& root) {
  auto text = common::ToTrimString(root.Path(kProcLoadavg));
  if (!text.ok()) return text.status();
  return ParseLoadAvg(*text);
}

}  // namespace agent::sys
