// The host-wide /proc readers' parsers, chosen by the first byte: /proc/meminfo, /proc/loadavg,
// /proc/stat, and the open-file files (file-nr and limits.conf, both line modes).
#include <cmath>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "src/sys/loadavg.h"
#include "src/sys/meminfo.h"
#include "src/sys/open_files.h"
#include "src/sys/proc_stat.h"

// Runs one of the host-wide parsers on the input text and checks relations that must hold in what
// it returns. Load averages and open-file fields are checked only after a successful parse, while
// the memory and CPU parsers return a plain value to inspect. A violated relation aborts through
// FUZZ_CHECK; otherwise the function returns 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  const fuzz::Selected in = fuzz::Select(data, size, 5);
  const std::string_view text = in.text;
  switch (in.choice) {
    case 0: {
      const sys::Mem m = sys::ParseMemInfo(text);
      FUZZ_CHECK(m.SwapUsed <= m.SwapTotal);
      // Used swap stops at zero: a total of 100 with 150 free must give 0, not a negative or
      // wrapped difference.
      FUZZ_CHECK(m.SwapUsed == (m.SwapTotal > m.SwapFree ? m.SwapTotal - m.SwapFree : 0));
      break;
    }
    case 1: {
      auto l = sys::ParseLoadAvg(text);
      if (l.ok()) {
        FUZZ_CHECK(
            (!std::isnan(l->Avg1min) && !std::isnan(l->Avg5min) && !std::isnan(l->Avg15min)) ||
            fuzz::MaySpellNaN(text));
      }
      break;
    }
    case 2: {
      std::vector<absl::Status> skipped;
      const sys::ProcStat s = sys::ParseProcStat(text, &skipped);
      for (const auto& [name, cpu] : s.Cpus) FUZZ_CHECK(name.starts_with("cpu"));
      for (const absl::Status& st : skipped) FUZZ_CHECK(!st.ok());
      break;
    }
    case 3:
    case 4: {
      // Choices 3 and 4 become modes 0 and 1; only mode 1 is held to the four-field "* hard
      // nofile" form.
      const int mode = in.choice - 3;
      auto f = sys::ParseSysOpenFileStat(text, mode);
      if (!f.ok()) break;
      if (mode == 1) {
        FUZZ_CHECK(f->size() == 4 && (*f)[0] == "*" && (*f)[1] == "hard" && (*f)[2] == "nofile");
      }
      for (const std::string& field : *f) {
        FUZZ_CHECK(!field.empty() && field.find_first_of(" \t\n") == std::string::npos);
      }
      break;
    }
  }
  return 0;
}
