// The spill-file line decoder. Both paths (the direct one for lines as the agent writes them, and
// the general JSON one) must give the same result; a line that decodes re-encodes to a line that
// decodes to the same sample (a negative zero value as plain zero), and a line in the written form
// re-encodes to itself.
#include <cmath>
#include <string>

#include <google/protobuf/util/message_differencer.h>

#include "fuzz/fuzz_util.h"
#include "src/buffer/spill_line.h"
#include "src/transport/wire_json.h"

namespace {

bool Same(const MetricValue& a, const MetricValue& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  const std::string_view line = fuzz::AsText(data, size);
  MetricValue fast;
  MetricValue general;
  const absl::Status a = buffer::DecodeSpillLine(line, &fast);
  const absl::Status b = transport::DecodeMetricValue(line, &general);
  FUZZ_CHECK(a.ok() == b.ok());
  if (!a.ok()) return 0;
  FUZZ_CHECK(Same(fast, general));
  FUZZ_CHECK(!std::isnan(fast.value()));
  // Text fields are copies of pieces of the line (escapes only shrink them).
  FUZZ_CHECK(fast.metric().size() + fast.endpoint().size() + fast.tags().size() +
                 fast.metrictype().size() <=
             size);
  if (!std::isfinite(fast.value())) {
    // Only a number too large for a double gets here; it cannot be written back.
    FUZZ_CHECK(fuzz::MaySpellNonFinite(line));
    std::string out;
    FUZZ_CHECK(!buffer::AppendSpillLine(fast, &out));
    return 0;
  }

  std::string written;
  FUZZ_CHECK(buffer::AppendSpillLine(fast, &written));
  std::string general_written;
  FUZZ_CHECK(transport::AppendMetricValueLine(fast, &general_written));
  FUZZ_CHECK(written == general_written);
  FUZZ_CHECK(!written.empty() && written.back() == '\n');
  const std::string_view rewritten(written.data(), written.size() - 1);

  MetricValue back;
  FUZZ_CHECK(buffer::DecodeSpillLine(rewritten, &back).ok());
  // A zero value is left out of the line, as the general writer does, so a negative zero (an
  // underflowing negative number) comes back as plain zero.
  MetricValue expected = fast;
  if (expected.value() == 0) expected.set_value(0);
  FUZZ_CHECK(Same(back, expected));
  std::string twice;
  FUZZ_CHECK(buffer::AppendSpillLine(back, &twice));
  FUZZ_CHECK(twice == written);
  return 0;
}
