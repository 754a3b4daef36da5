/*
 * Turns the text of /proc/diskstats into one record per used device. GeneKernelVersion comes
 * first: its result, error included, goes to ParseDiskStats, where it decides which line lengths
 * are accepted. DiskStatsReader adds the file access and passes that version through unchanged. A
 * line of the wrong length is only skipped, while a malformed number discards the whole reading.
 */
#include "src/sys/diskstats.h"

#include <charconv>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "src/common/log_quote.h"
#include "src/common/strings.h"
#include "src/sys/parse.h"

namespace agent::sys {
namespace {

constexpr std::string_view kInvalidVersion = "InValid kernel version: ";

// A signed decimal integer, the whole text, with ParseUint's error texts.
absl::StatusOr<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec == std::errc::result_out_of_range) {
    return absl::InvalidArgumentError("parsing " + common::QuoteForLog(s) + ": value out of range");
  }
  // from_chars stops at the first character it cannot use, so the ptr test is what rejects
  // trailing text: "18x" parses as 18 and is then refused. A leading minus is accepted, a leading
  // plus is not.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) {
    return absl::InvalidArgumentError("parsing " + common::QuoteForLog(s) + ": invalid syntax");
  }
  return v;
}

}  // namespace

size_t KernelVersion::DiskStatsFields() const {
  // The tests run from oldest to newest: 4.17 gives 14, 4.18 and 5.4 give 18, and 5.5 and 6.1 fall
  // through to 20.
  if (Major < 4 || (Major == 4 && Minor < 18)) return 14;
  if (Major == 4 || (Major == 5 && Minor < 5)) return 18;
  return 20;
}

bool KernelVersion::Compare(size_t fields) const { return fields >= DiskStatsFields(); }

std::string KernelVersion::Text() const { return absl::StrCat(Major, ".", Minor); }

absl::StatusOr<KernelVersion> GeneKernelVersion(std::string_view release) {
  std::vector<std::string_view> pieces;
  for (absl::string_view p : absl::StrSplit(common::AbslView(release), '.')) {
    pieces.push_back(common::StdView(p));
  }
  if (pieces.size() < 2)
    return absl::InvalidArgumentError(std::string(kInvalidVersion) + std::string(release));
  KernelVersion v;
  auto major = parseInt(pieces[0]);
  if (!major.ok()) {
    return absl::InvalidArgumentError("parse major version: " + std::string(pieces[0]) +
                                      " failed, err: " + std::string(major.status().message()));
  }
  // The piece must be a number to its end: "5.10.0-28-amd64" yields "10", but "6.1-rc1" yields
  // "1-rc1" and fails.
  auto minor = parseInt(pieces[1]);
  if (!minor.ok()) {
    return absl::InvalidArgumentError("parse minor version: " + std::string(pieces[1]) +
                                      " failed, err: " + std::string(minor.status().message()));
  }
  v.Major = *major;
  v.Minor = *minor;
  return v;
}

bool IsSplitFailure(const absl::Status& status) {
  // Recognises the error by its message prefix, so GeneKernelVersion and this test must keep
  // sharing kInvalidVersion.
  return !status.ok() && absl::StartsWith(status.message(), common::AbslView(kInvalidVersion));
}

absl::StatusOr<std::vector<DiskStats>> ParseDiskStats(std::string_view text, common::TimePoint ts,
                                                      const absl::StatusOr<KernelVersion>& kv,
                                                      std::vector<DiskStatsRefusal>* refused) {
  std::vector<DiskStats> out;
  std::vector<std::string_view> f;
  absl::Status err;
  ForEachLine(text, [&](std::string_view line) {
    // The callback cannot stop the walk, so once an error is set the remaining lines are passed
    // over and the first error is kept.
    if (!err.ok()) return;
    SplitFields(line, f);
    if (f.size() < 4 || f[3] == "0") return;
    if (!CheckKernelRelease(kv, f.size())) {
      if (refused != nullptr) refused->push_back({std::string(f[2]), f.size()});
      return;
    }
    DiskStats d;
    auto major = parseInt(f[0]);
    if (!major.ok()) {
      err = major.status();
      return;
    }
    auto minor = parseInt(f[1]);
    if (!minor.ok()) {
      err = minor.status();
      return;
    }
    d.Major = *major;
    d.Minor = *minor;
    d.Device = std::string(f[2]);
    uint64_t* counters[] = {&d.ReadRequests,  &d.ReadMerged,  &d.ReadSectors,      &d.MsecRead,
                            &d.WriteRequests, &d.WriteMerged, &d.WriteSectors,     &d.MsecWrite,
                            &d.IosInProgress, &d.MsecTotal,   &d.MsecWeightedTotal};
    // An accepted line has at least 14 fields, the smallest layout, so the highest index read, 3 +
    // 10 = 13, exists. The array must keep the column order of the file.
    for (size_t i = 0; i < std::size(counters); ++i) {
      auto v = ParseUint(f[3 + i]);
      if (!v.ok()) {
        err = v.status();
        return;
      }
      *counters[i] = *v;
    }
    d.TS = ts;
    out.push_back(std::move(d));
  });
  if (!err.ok()) return err;
  return out;
}

DiskStatsReader::DiskStatsReader(const FsRoot& root)
    : root_(root.root()), file_(root.Path(kProcDiskstats)) {}

absl::StatusOr<std::vector<DiskStats>> DiskStatsReader::ListDiskStats(
    common::TimePoint ts, const absl::StatusOr<KernelVersion>& kv,
    std::vector<DiskStatsRefusal>* refused) {
  auto text = file_.Read();
  if (!text.ok()) {
    // Existence is checked only after a failed read, so a successful reading needs no extra lookup
    // and other failures keep their own status.
    if (!common::IsExist(file_.path())) {
      return absl::NotFoundError(file_.path() + " not exists");
    }
    return text.status();
  }
  return ParseDiskStats(*text, ts, kv, refused);
}

}  // namespace agent::sys
