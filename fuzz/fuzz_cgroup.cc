// The control-group files the agent reads, chosen by the first byte: the whole discovery from a
// mount table, the unified root's cgroup.controllers and proc/self/cgroup (the three texts
// separated by NUL bytes), a flat keyed file (memory.events, memory.oom_control) and a word list
// (cgroup.controllers, cgroup.subtree_control).
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "fuzz/fuzz_util.h"
#include "src/common/strings.h"
#include "src/core/cgroup_fs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  const fuzz::Selected in = fuzz::Select(data, size, 3);
  const std::string_view text = in.text;
  switch (in.choice) {
    case 0: {
      std::vector<absl::string_view> parts =
          absl::StrSplit(common::AbslView(text), absl::MaxSplits('\0', 2));
      parts.resize(3);
      const std::string root = "/fuzz-root";
      const core::CGroupHierarchies h = core::ParseCGroupHierarchies(
          root, {parts[0].data(), parts[0].size()}, {parts[1].data(), parts[1].size()},
          {parts[2].data(), parts[2].size()});
      for (const auto& [controller, dir] : h.v1) FUZZ_CHECK(absl::StartsWith(dir, root + "/"));
      FUZZ_CHECK(h.unified.empty() || absl::StartsWith(h.unified, root + "/"));
      FUZZ_CHECK(h.unified.empty() ? h.unifiedControllers.empty() : true);
      FUZZ_CHECK(absl::StartsWith(h.unifiedSelf, "/"));
      // Groups are only ever made inside the unified hierarchy.
      const std::vector<std::string> parents = h.UnifiedParents();
      FUZZ_CHECK(parents.empty() == h.unified.empty());
      for (const std::string& p : parents) FUZZ_CHECK(absl::StartsWith(p, h.unified));
      break;
    }
    case 1: {
      const int64_t kills = core::cgroupfs::KeyedValue(text, "oom_kill");
      FUZZ_CHECK(kills == -1 || text.find("oom_kill") != std::string_view::npos);
      break;
    }
    case 2:
      for (const std::string& w : core::cgroupfs::Words(text)) {
        FUZZ_CHECK(!w.empty() && w.find_first_of(" \t\n") == std::string::npos);
      }
      break;
  }
  return 0;
}
