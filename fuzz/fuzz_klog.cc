// One line of the system log through the kernel-log watcher's steps: the kernel-record and date
// parser, then the first matching rule of a rule set. The set holds typical rules; when the first
// byte is odd the input's first line is the set's only rule instead (the patterns come from the
// back end, so they are outside input too; a set of one keeps the compile per input cheap) and the
// rest is the log line.
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "src/collect/kernel_log.h"
#include "src/core/klog_conf.h"
#include "src/sys/klog_line.h"

namespace {

std::vector<agent::core::KlogConf> BaseRules() {
  std::vector<agent::core::KlogConf> rules;
  int64_t id = 0;
  for (const char* name : {"EXT4-fs error", "I/O error", "Out of memory: Kill(ed)? process",
                           "(?i)hung_task|blocked for more than [0-9]+ seconds",
                           "NMI watchdog: BUG: soft lockup", "segfault at [0-9a-f]+ ip"}) {
    rules.push_back({++id, name, "", "rule" + std::to_string(id)});
  }
  return rules;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  static const core::KlogConfCache base(BaseRules());
  const fuzz::Selected in = fuzz::Select(data, size, 2);
  std::string_view line = in.text;
  std::optional<core::KlogConfCache> extended;
  const core::KlogConfCache* rules = &base;
  if (in.choice == 1) {
    const size_t nl = line.find('\n');
    if (nl == std::string_view::npos) return 0;
    std::vector<core::KlogConf> items;
    items.push_back({99, std::string(line.substr(0, nl)), "", "extra"});
    line.remove_prefix(nl + 1);
    extended.emplace(std::move(items));
    rules = &*extended;
  }

  std::optional<std::string_view> message = sys::analysisKlogString(line);
  if (!message) return 0;
  // The message is a piece of the line, after the date, host and tag.
  FUZZ_CHECK(message->data() >= line.data() &&
             message->data() + message->size() == line.data() + line.size());
  FUZZ_CHECK(line.find("kernel") != std::string_view::npos);
  std::optional<std::string_view> name = collect::errorKeywordMatch(*message, *rules);
  if (!name) return 0;
  bool known = false;
  for (const core::KlogConf& r : rules->GetItems()) known = known || r.Name == *name;
  FUZZ_CHECK(known);
  return 0;
}
