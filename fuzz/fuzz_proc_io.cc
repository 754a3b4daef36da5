// The device readers' parsers, chosen by the first byte: /proc/diskstats under each kernel
// layout (or an unknown kernel), /proc/net/dev with and without name prefixes and link speeds,
// and /proc/mounts.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "src/common/clock.h"
#include "src/sys/diskstats.h"
#include "src/sys/mounts.h"
#include "src/sys/net_dev.h"
#include "src/sys/parse.h"

// Runs one device parser on the input and checks that its result is no larger than the text
// allows. The line count taken up front is the bound shared by the three branches. Kernel release,
// name prefixes and link speed come from small fixed sets picked by the selector byte, not from
// the fuzzed text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  const fuzz::Selected in = fuzz::Select(data, size, 3);
  const std::string_view text = in.text;
  // The quotient varies the settings independently of the parser that the remainder picks. Byte 7
  // gives choice 1 and variant 2, which means no prefixes and a speed of 100000.
  const unsigned variant = size == 0 ? 0 : data[0] / 3;
  size_t lines = 0;
  sys::ForEachLine(text, [&](std::string_view) { ++lines; });
  switch (in.choice) {
    case 0: {
      static const char* const kReleases[] = {"4.17.0", "4.19.0-21-amd64", "6.1.0-13-amd64", "bad"};
      const absl::StatusOr<sys::KernelVersion> kv = sys::GeneKernelVersion(kReleases[variant % 4]);
      std::vector<sys::DiskStatsRefusal> refused;
      auto stats = sys::ParseDiskStats(text, common::TimePoint(), kv, &refused);
      if (!stats.ok()) break;
      // A line may be accepted, refused or ignored, but must not be counted twice.
      FUZZ_CHECK(stats->size() + refused.size() <= lines);
      for (const sys::DiskStats& d : *stats) FUZZ_CHECK(!d.Device.empty());
      break;
    }
    case 1: {
      std::vector<std::string> prefixes;
      if (variant % 2 == 1) prefixes = {"eth", "en"};
      const std::optional<int64_t> mbps =
          variant % 3 == 0 ? std::nullopt : std::optional<int64_t>(variant % 3 == 1 ? 1 : 100000);
      const auto ifs = sys::ParseNetDev(text, prefixes, [&](std::string_view) { return mbps; });
      FUZZ_CHECK(ifs.size() <= lines);
      for (const sys::NetIf& n : ifs) {
        FUZZ_CHECK(!std::isnan(n.InPercent) && !std::isnan(n.OutPercent));
        // Without a link speed there is no capacity to measure against, so both percentages must
        // be exactly 0.
        if (!mbps) FUZZ_CHECK(n.InPercent == 0 && n.OutPercent == 0);
        if (!prefixes.empty()) {
          FUZZ_CHECK(n.Iface.starts_with("eth") || n.Iface.starts_with("en"));
        }
      }
      break;
    }
    case 2: {
      const auto mounts = sys::ParseMounts(text);
      FUZZ_CHECK(mounts.size() <= lines);
      for (const sys::MountLine& m : mounts) {
        for (const std::string* f : {&m.device, &m.point, &m.fstype, &m.options}) {
          FUZZ_CHECK(!f->empty() && f->find_first_of(" \t\n") == std::string::npos);
        }
      }
      break;
    }
  }
  return 0;
}
