// The small parsing helpers every reader shares, chosen by the first byte: field splitting and
// line iteration, strict decimal and floating numbers, the kernel release text and the link
// speed file.
#include <cmath>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "src/sys/diskstats.h"
#include "src/sys/net_dev.h"
#include "src/sys/parse.h"

// Runs one of five small parsers on the input and tests what it returns against properties
// recomputed from the same text. A refusal is an ordinary outcome, so that branch simply ends. A
// broken property aborts the process inside FUZZ_CHECK; otherwise the function returns 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  const fuzz::Selected in = fuzz::Select(data, size, 5);
  const std::string_view text = in.text;
  switch (in.choice) {
    case 0: {
      size_t total = 0;
      std::vector<std::string_view> f;
      sys::ForEachLine(text, [&](std::string_view line) {
        FUZZ_CHECK(line.find('\n') == std::string_view::npos);
        total += line.size();
        sys::SplitFields(line, f);
        for (std::string_view field : f) {
          FUZZ_CHECK(!field.empty() && field.find_first_of(" \t\r\n\v\f") == std::string::npos);
          // Fields must be views into the line itself, so both ends of each one are compared with
          // the line's bounds.
          FUZZ_CHECK(field.data() >= line.data() &&
                     field.data() + field.size() <= line.data() + line.size());
        }
      });
      FUZZ_CHECK(total <= text.size());
      break;
    }
    case 1: {
      auto v = sys::ParseUint(text);
      if (v.ok()) {
        FUZZ_CHECK(!text.empty() && text.find_first_not_of("0123456789") == std::string::npos);
        // Leading zeros aside, the digits are the number's own.
        const size_t lead = std::min(text.find_first_not_of('0'), text.size() - 1);
        // For "007" lead is 2 and "7" is compared. For "000" no nonzero digit is found, so the
        // minimum picks the last index and "0" is compared.
        FUZZ_CHECK(text.substr(lead) == std::to_string(*v));
      }
      break;
    }
    case 2: {
      auto v = sys::ParseFloat(text);
      if (v.ok()) FUZZ_CHECK(!std::isnan(*v) || fuzz::MaySpellNaN(text));
      break;
    }
    case 3: {
      auto kv = sys::GeneKernelVersion(text);
      if (kv.ok()) {
        FUZZ_CHECK(text.find('.') != std::string_view::npos);
        const size_t fields = kv->DiskStatsFields();
        FUZZ_CHECK(fields == 14 || fields == 18 || fields == 20);
        // The field count is the exact threshold of Compare: with 14 fields, Compare(14) holds and
        // Compare(13) does not.
        FUZZ_CHECK(kv->Compare(fields) && !kv->Compare(fields - 1));
      } else {
        (void)sys::IsSplitFailure(kv.status());
      }
      break;
    }
    case 4: {
      auto mbps = sys::ParseLinkSpeed(text);
      if (mbps) FUZZ_CHECK(*mbps > 0);
      break;
    }
  }
  return 0;
}
