// Black and white lists of regular expressions (RE2 syntax, unanchored search) that decide which
// file systems and devices the disk collectors report. A list is compiled once and kept until the
// configured list changes; an invalid pattern is logged when it is compiled and never matches.
//
// Thread-safety: a PatternList is immutable; PatternCache may be used from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace re2 {
class RE2;
}

namespace agent::collect {

class PatternList {
 public:
  PatternList();
  // Compiles every pattern of `patterns`; an invalid one is logged at error level when `log` is
  // set, and never matches.
  explicit PatternList(const std::vector<std::string>& patterns, bool log = true);
  ~PatternList();
  PatternList(const PatternList&) = delete;
  PatternList& operator=(const PatternList&) = delete;

  // The patterns as configured.
  const std::vector<std::string>& source() const { return source_; }
  // True when a valid pattern finds a match anywhere in `text`.
  bool AnyMatch(std::string_view text) const;

 private:
  std::vector<std::string> source_;
  std::vector<std::unique_ptr<re2::RE2>> compiled_;  // the valid ones
};

// With `whitelist` true: whether a pattern matches `text` (false for an empty list). With
// `whitelist` false: whether no pattern matches (true for an empty list).
bool CheckRegexpList(std::string_view text, const PatternList& patterns, bool whitelist);
// The same, compiling `patterns` anew for this one test (an invalid pattern is not logged).
bool CheckRegexpList(std::string_view text, const std::vector<std::string>& patterns,
                     bool whitelist);

// Compiled lists kept by slot (one slot per configured list): Get compiles a list only when the
// slot is empty or held different patterns, so a list is compiled once per configuration.
class PatternCache {
 public:
  explicit PatternCache(size_t slots) : slots_(slots) {}
  std::shared_ptr<const PatternList> Get(size_t slot, const std::vector<std::string>& patterns);

 private:
  absl::Mutex mu_;
  std::vector<std::shared_ptr<const PatternList>> slots_ ABSL_GUARDED_BY(mu_);
};

}  // namespace agent::collect
