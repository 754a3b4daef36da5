// The parsers of command output, chosen by the first byte: the socket summary (`ss` through
// awk), the `top` listing (the descriptor count of each listed process taken from the input's
// last line, the full name echoed), `ps aux` lines picked by a watched name (the input's first
// line) with their pid fields read as the process collector reads them, and the listener count
// of a port probe.
#include <cmath>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "fuzz/fuzz_util.h"
#include "src/collect/process.h"
#include "src/common/strings.h"
#include "src/sys/parse.h"
#include "src/sys/socket_stat.h"
#include "src/sys/top.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  const fuzz::Selected in = fuzz::Select(data, size, 4);
  std::string_view text = in.text;
  switch (in.choice) {
    case 0: {
      const sys::SocketSummary s = sys::ParseSocketStatSummary(text);
      for (const char* state : {"ESTAB", "TIME-WAIT", "CLOSE-WAIT"}) {
        FUZZ_CHECK(s.count(state) == 1);
      }
      FUZZ_CHECK(s.size() == 3);
      for (const auto& [state, count] : s) {
        FUZZ_CHECK(!std::isnan(count) || fuzz::MaySpellNaN(text));
      }
      break;
    }
    case 1: {
      const size_t nl = text.rfind('\n');
      const std::string_view fds = nl == std::string_view::npos ? "" : text.substr(nl + 1);
      sys::TopProbes probes;
      probes.fdList = [&](std::string_view) -> absl::StatusOr<std::string> {
        if (fds == "fail") return absl::UnknownError("exit status 1");
        return std::string(fds);
      };
      probes.fullName = [](std::string name, uint32_t) { return name; };
      probes.badNumber = [](const absl::Status& st) { FUZZ_CHECK(!st.ok()); };
      const std::vector<sys::TopUsage> top = sys::ParseTopOutput(text, probes);
      FUZZ_CHECK(top.size() <= 5);
      for (const sys::TopUsage& u : top) {
        FUZZ_CHECK(!u.Process.empty() && !u.User.empty());
        FUZZ_CHECK(!std::isnan(u.Cpu) && !std::isnan(u.Mem) && !std::isnan(u.File) ||
                   fuzz::MaySpellNaN(text));
      }
      break;
    }
    case 2: {
      const size_t nl = text.find('\n');
      if (nl == std::string_view::npos || nl == 0) return 0;
      const std::string_view name = text.substr(0, nl);
      const std::string_view output = text.substr(nl + 1);
      std::vector<std::string_view> f;
      for (const std::string& line : collect::getProcessBytes(output, name)) {
        FUZZ_CHECK(line.find(name) != std::string::npos);
        FUZZ_CHECK(line.find('\n') == std::string::npos);
        sys::SplitFields(line, f);
        if (f.size() < 4) continue;
        (void)sys::ParseUint(f[1]);
      }
      break;
    }
    case 3: {
      auto n = sys::ParseFloat(common::StdView(absl::StripAsciiWhitespace(common::AbslView(text))));
      if (n.ok()) FUZZ_CHECK(!std::isnan(*n) || fuzz::MaySpellNaN(text));
      break;
    }
  }
  return 0;
}
