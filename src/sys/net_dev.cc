/*
 * Builds one record per network interface from the counter table and adds totals and link use.
 * NetIfs reads the table and passes ParseNetDev a function that looks up an interface's speed
 * file, so the parser itself touches no files. Lines are filtered by name, field count and traffic
 * before that lookup, so skipped interfaces cost no speed read.
 */
#include "src/sys/net_dev.h"

#include <charconv>
#include <system_error>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "src/common/file.h"
#include "src/common/strings.h"
#include "src/sys/parse.h"

namespace agent::sys {
namespace {

// A signed decimal 64-bit number, the whole text; nothing otherwise.
std::optional<int64_t> parseInt(std::string_view s) {
  // from_chars accepts a minus sign but not a plus, so a leading plus is dropped first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool admitted(std::string_view name, const std::vector<std::string>& prefixes) {
  if (prefixes.empty()) return true;
  for (const std::string& p : prefixes) {
    // A plain prefix match: "eth" admits "eth0", and an empty prefix admits every name.
    if (name.substr(0, p.size()) == p) return true;
  }
  return false;
}

// a + b wrapping around like the kernel's counters instead of overflowing.
int64_t wrappingSum(int64_t a, int64_t b) {
  // Added as unsigned because signed overflow is undefined; the largest int64_t plus 1 becomes the
  // smallest.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// `bytes` as a percentage of one second of a `mbps` link.
double percentOfLink(int64_t bytes, int64_t mbps) {
  // The speed must not be 0, which ParseLinkSpeed ensures for NetIfs. On a 1000 Mbit/s link
  // 12,500,000 bytes are 100,000,000 bits, or 10 percent; a cumulative counter can go far beyond
  // 100.
  const double capacity = static_cast<double>(mbps) * 1000000;
  return static_cast<double>(bytes) * 8 * 100 / capacity;
}

}  // namespace

std::string NetSpeedPath(std::string_view name) {
  std::string p = "sys/class/net/";
  p += name;
  p += "/speed";
  return p;
}

std::optional<int64_t> ParseLinkSpeed(std::string_view text) {
  auto v = parseInt(common::StdView(absl::StripAsciiWhitespace(common::AbslView(text))));
  if (!v || *v <= 0) return std::nullopt;
  return v;
}

std::vector<NetIf> ParseNetDev(std::string_view text, const std::vector<std::string>& prefixes,
                               const LinkSpeedFn& speed, const common::MonoClock& mono) {
  std::vector<NetIf> out;
  std::vector<std::string_view> f;
  ForEachLine(text, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name =
        common::StdView(absl::StripAsciiWhitespace(common::AbslView(line.substr(0, colon))));
    if (!admitted(name, prefixes)) return;
    // Splitting after the colon also handles a first counter written right against it, as in
    // "eth0:123".
    SplitFields(line.substr(colon + 1), f);
    if (f.size() != 16) return;
    // Fields 1 and 9 are the packets received and sent, compared as text.
    if (f[1] == "0" && f[9] == "0") return;

    NetIf n;
    n.Iface = std::string(name);
    // The order must match the columns of the line, since the loop below fills the fields by
    // position.
    int64_t* const fields[16] = {
        &n.InBytes,     &n.InPackages,    &n.InErrors,       &n.InDropped,
        &n.InFifoErrs,  &n.InFrameErrs,   &n.InCompressed,   &n.InMulticast,
        &n.OutBytes,    &n.OutPackages,   &n.OutErrors,      &n.OutDropped,
        &n.OutFifoErrs, &n.OutCollisions, &n.OutCarrierErrs, &n.OutCompressed};
    for (size_t i = 0; i < 16; ++i) *fields[i] = parseInt(f[i]).value_or(0);
    n.TotalBytes = wrappingSum(n.InBytes, n.OutBytes);
    n.TotalPackages = wrappingSum(n.InPackages, n.OutPackages);
    n.TotalErrors = wrappingSum(n.InErrors, n.OutErrors);
    n.TotalDropped = wrappingSum(n.InDropped, n.OutDropped);

    // With no speed the percentages keep their initial 0.
    if (auto mbps = speed(name)) {
      n.InPercent = percentOfLink(n.InBytes, *mbps);
      n.OutPercent = percentOfLink(n.OutBytes, *mbps);
    }
    n.TS = common::Now();
    n.Mono = mono.Now();
    out.push_back(std::move(n));
  });
  return out;
}

absl::StatusOr<std::vector<NetIf>> NetIfs(const std::vector<std::string>& prefixes,
                                          const FsRoot& root, const common::MonoClock& mono) {
  auto text = common::ToString(root.Path(kProcNetDev));
  if (!text.ok()) return text.status();
  return ParseNetDev(
      *text, prefixes,
      [&root](std::string_view name) -> std::optional<int64_t> {
        // A name that would leave the interface's own folder has no speed file.
        if (name.empty() || name == "." || name == ".." ||
            absl::StrContains(common::AbslView(name), '/')) {
          return std::nullopt;
        }
        // A failed speed read affects only this interface's percentages, not the whole result.
        auto s = common::ToString(root.Path(NetSpeedPath(name)));
        if (!s.ok()) return std::nullopt;
        return ParseLinkSpeed(*s);
      },
      mono);
}

}  // namespace agent::sys
