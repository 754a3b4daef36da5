// The per-process readers' parsers, chosen by the first byte: /proc/<pid>/stat (a command name
// in parentheses that may hold anything), /proc/<pid>/cmdline and /proc/<pid>/status.
#include <string>
#include <vector>

#include "absl/strings/str_join.h"
#include "fuzz/fuzz_util.h"
#include "src/sys/process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  const fuzz::Selected in = fuzz::Select(data, size, 3);
  std::string_view text = in.text;
  switch (in.choice) {
    case 0: {
      auto s = sys::ParsePidStat(text);
      if (s.ok()) FUZZ_CHECK(text.find('(') < text.rfind(')'));
      break;
    }
    case 1: {
      const std::vector<std::string> args = sys::ParseCmdline(text);
      if (text.empty()) {
        FUZZ_CHECK(args.empty());
        break;
      }
      if (text.back() == '\0') text.remove_suffix(1);
      FUZZ_CHECK(absl::StrJoin(args, std::string(1, '\0')) == text);
      break;
    }
    case 2: {
      const std::string state = sys::ParseStatusState(text);
      FUZZ_CHECK(state.size() <= 1);
      if (!state.empty()) FUZZ_CHECK(text.find("State:") != std::string_view::npos);
      break;
    }
  }
  return 0;
}
