// The kernel-log rules the heartbeat service hands the agent, shared by the task that fetches them
// and the kernel-log watcher and collector that use them.
//
// The rule list is published as a whole: an immutable KlogConfCache (the rules and their patterns,
// compiled once per list) behind an atomically swapped shared pointer. A reader takes one snapshot
// and uses it for one line or one collection. KlogConfInited tells the watcher that the first list
// has arrived; waiting for it blocks without polling.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "proto/orbis3.pb.h"
#include "src/core/log_repeat.h"

namespace agent::core {

// One rule: Name is the regular expression (RE2 syntax, case-sensitive) and also the rule's
// identity in the notes; ShortName is the value of the sample's tag. Id and Content are kept
// and not used.
struct KlogConf {
  int64_t Id = 0;
  std::string Name;
  std::string Content;
  std::string ShortName;
};

// An immutable rule list with its patterns compiled.
class KlogConfCache {
 public:
  KlogConfCache();
  explicit KlogConfCache(std::vector<KlogConf> items);
  ~KlogConfCache();
  KlogConfCache(const KlogConfCache&) = delete;
  KlogConfCache& operator=(const KlogConfCache&) = delete;

  const std::vector<KlogConf>& GetItems() const { return items_; }

  // The index of the first rule, in list order, whose pattern finds a match anywhere in
  // `message`; nothing when none does. A pattern that did not compile never matches.
  std::optional<size_t> FirstMatch(std::string_view message) const;

 private:
  struct Compiled;
  std::vector<KlogConf> items_;
  std::unique_ptr<Compiled> compiled_;
};

// The process-wide rule list (empty at start), replaced as a whole.
class KlogConfHolder {
 public:
  KlogConfHolder();

  // The current list; never null.
  std::shared_ptr<const KlogConfCache> Load() const;
  // Replaces the list by the rules of `response` in order and returns their number. A response
  // without rules keeps the previous list and returns 0; the first of a run of such answers logs
  // its session id at ERROR (the heartbeat service answers every few minutes, and an empty rule
  // set is a lasting state, not news at each answer).
  int UpdateKlogConfCache(const orbis3::KernelLogConfResponse& response);
  // Publishes `items` as the list (tests and the response path).
  void Store(std::vector<KlogConf> items);

 private:
  std::atomic<std::shared_ptr<const KlogConfCache>> cur_;
  SteadyCondition noRules_;
};

// The process-wide rule list.
KlogConfHolder& KlogConfPointer();

// The flag that the first rule list has been filled. Set and Reset wake the waiters.
class InitFlag {
 public:
  bool Get() const { return v_.load(std::memory_order_acquire); }
  void Set(bool v);
  // Blocks until the flag is true (true) or `st` is stopped (false).
  bool Wait(std::stop_token st);

 private:
  std::atomic<bool> v_{false};
  std::mutex mu_;
  std::condition_variable_any cv_;
};

// The process-wide flag, false at start.
InitFlag& KlogConfInited();

}  // namespace agent::core
