/*
 * Compiles each configured list into RE2 objects and answers whether any of them matches a text; a
 * cache returns the compiled list for a slot until its patterns change.
 */
#include "src/collect/regexp_list.h"

#include <re2/re2.h>

#include "src/common/log_quote.h"
#include "src/core/log.h"

namespace agent::collect {

// Defined here because the header only forward-declares RE2, and destroying compiled_ needs the
// full type.
PatternList::PatternList() = default;
PatternList::~PatternList() = default;

PatternList::PatternList(const std::vector<std::string>& patterns, bool log) : source_(patterns) {
  RE2::Options opts;
  opts.set_log_errors(false);
  compiled_.reserve(patterns.size());
  for (const std::string& p : patterns) {
    auto re = std::make_unique<RE2>(p, opts);
    if (!re->ok()) {
      if (log) {
        // The pattern is the configuration's, and the error repeats it.
        core::ERRORF("[funcs][CheckRegexpList] invalid pattern %s: %s", common::QuoteForLog(p),
                     common::QuoteForLog(re->error()));
      }
      // The pattern stays in source_ but not in compiled_, so the two can differ in length.
      continue;
    }
    compiled_.push_back(std::move(re));
  }
}

bool PatternList::AnyMatch(std::string_view text) const {
  const re2::StringPiece piece(text.data(), text.size());
  for (const auto& re : compiled_) {
    if (RE2::PartialMatch(piece, *re)) return true;
  }
  return false;
}

bool CheckRegexpList(std::string_view text, const PatternList& patterns, bool whitelist) {
  // A match under a blacklist gives true == false, so the text is rejected.
  return patterns.AnyMatch(text) == whitelist;
}

bool CheckRegexpList(std::string_view text, const std::vector<std::string>& patterns,
                     bool whitelist) {
  return CheckRegexpList(text, PatternList(patterns, /*log=*/false), whitelist);
}

std::shared_ptr<const PatternList> PatternCache::Get(size_t slot,
                                                     const std::vector<std::string>& patterns) {
  absl::MutexLock lock(&mu_);
  std::shared_ptr<const PatternList>& held = slots_.at(slot);
  // Comparing the configured patterns, invalid ones included, keeps a bad pattern from being
  // recompiled and logged on every call.
  if (held == nullptr || held->source() != patterns) {
    held = std::make_shared<const PatternList>(patterns);
  }
  return held;
}

}  // namespace agent::collect
