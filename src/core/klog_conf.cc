#include "src/core/klog_conf.h"

#include <algorithm>
#include <utility>

#include <re2/re2.h>
#include <re2/set.h>

#include "src/common/log_quote.h"
#include "src/core/log.h"

namespace agent::core {

// The patterns of one list: each rule's own RE2 (null when it did not compile) and, when it could
// be built, one set of all good patterns, which answers "which rules match" in a single pass over
// the message instead of one pass per rule.
struct KlogConfCache::Compiled {
  std::vector<std::unique_ptr<RE2>> each;
  std::unique_ptr<RE2::Set> set;
  std::vector<size_t> setToRule;  // set index -> rule index
};

namespace {

RE2::Options patternOptions() {
  RE2::Options o;
  // A bad pattern from the server is a value, not something to print on standard error.
  o.set_log_errors(false);
  return o;
}

}  // namespace

KlogConfCache::KlogConfCache(std::vector<KlogConf> items)
    : items_(std::move(items)), compiled_(std::make_unique<Compiled>()) {
  const RE2::Options opts = patternOptions();
  compiled_->each.reserve(items_.size());
  auto set = std::make_unique<RE2::Set>(opts, RE2::UNANCHORED);
  for (size_t i = 0; i < items_.size(); ++i) {
    auto re = std::make_unique<RE2>(items_[i].Name, opts);
    if (!re->ok()) {
      compiled_->each.push_back(nullptr);
      continue;
    }
    compiled_->each.push_back(std::move(re));
    std::string err;
    if (set && set->Add(items_[i].Name, &err) >= 0) {
      compiled_->setToRule.push_back(i);
    } else {
      set.reset();  // cannot happen for a pattern RE2 accepted; fall back to one pass per rule
    }
  }
  if (set && !compiled_->setToRule.empty() && set->Compile()) compiled_->set = std::move(set);
}

KlogConfCache::KlogConfCache() = default;
KlogConfCache::~KlogConfCache() = default;

std::optional<size_t> KlogConfCache::FirstMatch(std::string_view message) const {
  if (!compiled_) return std::nullopt;
  const re2::StringPiece text(message.data(), message.size());
  if (compiled_->set) {
    thread_local std::vector<int> hits;
    hits.clear();
    RE2::Set::ErrorInfo info{};
    if (compiled_->set->Match(text, &hits, &info)) {
      const int first = *std::min_element(hits.begin(), hits.end());
      return compiled_->setToRule[static_cast<size_t>(first)];
    }
    if (info.kind == RE2::Set::kNoError) return std::nullopt;
    // The set ran out of memory on this message: ask the rules one by one.
  }
  for (size_t i = 0; i < compiled_->each.size(); ++i) {
    const RE2* re = compiled_->each[i].get();
    if (re != nullptr && RE2::PartialMatch(text, *re)) return i;
  }
  return std::nullopt;
}

KlogConfHolder::KlogConfHolder() : cur_(std::make_shared<const KlogConfCache>()) {}

std::shared_ptr<const KlogConfCache> KlogConfHolder::Load() const {
  return cur_.load(std::memory_order_acquire);
}

void KlogConfHolder::Store(std::vector<KlogConf> items) {
  cur_.store(std::make_shared<const KlogConfCache>(std::move(items)), std::memory_order_release);
}

int KlogConfHolder::UpdateKlogConfCache(const orbis3::KernelLogConfResponse& response) {
  if (response.klogconfs_size() == 0) {
    if (!noRules_.Begins("none")) return 0;
    ERRORF("[config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: %s",
           common::QuoteForLog(response.sessionid()));
    return 0;
  }
  noRules_.Clear();
  std::vector<KlogConf> items;
  items.reserve(static_cast<size_t>(response.klogconfs_size()));
  for (const auto& c : response.klogconfs()) {
    items.push_back({c.id(), c.name(), c.content(), c.shortname()});
  }
  Store(std::move(items));
  return response.klogconfs_size();
}

KlogConfHolder& KlogConfPointer() {
  // Never destroyed: the watcher thread may outlive main's scope.
  static KlogConfHolder* h = new KlogConfHolder();
  return *h;
}

void InitFlag::Set(bool v) {
  {
    std::lock_guard<std::mutex> l(mu_);
    v_.store(v, std::memory_order_release);
  }
  cv_.notify_all();
}

bool InitFlag::Wait(std::stop_token st) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait(l, st, [this] { return v_.load(std::memory_order_acquire); });
}

InitFlag& KlogConfInited() {
  static InitFlag* f = new InitFlag();
  return *f;
}

}  // namespace agent::core
