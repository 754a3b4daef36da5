/*
 * Splits mounts text into owned records; ReadMounts feeds it the file under the root.
 */
#include "src/sys/mounts.h"

#include "src/common/file.h"
#include "src/sys/parse.h"

namespace agent::sys {

std::vector<MountLine> ParseMounts(std::string_view text) {
  std::vector<MountLine> out;
  std::vector<std::string_view> f;
  ForEachLine(text, [&](std::string_view line) {
    SplitFields(line, f);
    if (f.size() < 4) return;
    // Copied into strings because the fields are views of the text, which ReadMounts releases on
    // return.
    out.push_back({std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3])});
  });
  return out;
}

absl::StatusOr<std::vector<MountLine>> ReadMounts(const FsRoot& root) {
  auto text = common::ToString(root.Path(kProcMounts));
  if (!text.ok()) return text.status();
  return ParseMounts(*text);
}

}  // namespace agent::sys
