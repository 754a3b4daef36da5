// What a plugin prints, decoded as numeric records (first byte even) or string records (odd):
// the decoder the plugin runner calls. JSON has no NaN, so no decoded value may be one; each
// record takes at least two bytes of the text, and no text field is longer than the text.
#include <cmath>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "src/plugins/plugin_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  const fuzz::Selected in = fuzz::Select(data, size, 2);
  const size_t n = in.text.size();
  if (in.choice == 0) {
    MetricValueList out;
    (void)plugins::DecodeNumericOutput(in.text, out);
    FUZZ_CHECK(out.size() <= n / 2);
    for (const MetricValuePtr& v : out) {
      FUZZ_CHECK(v != nullptr);
      FUZZ_CHECK(!std::isnan(v->value()));
      FUZZ_CHECK(std::isfinite(v->value()) || fuzz::MaySpellNonFinite(in.text));
      FUZZ_CHECK(v->metric().size() <= n && v->endpoint().size() <= n && v->tags().size() <= n &&
                 v->metrictype().size() <= n);
    }
  } else {
    std::vector<plugins::StringValue> out;
    (void)plugins::DecodeStringOutput(in.text, out);
    FUZZ_CHECK(out.size() <= n / 2);
    for (const plugins::StringValue& v : out) {
      FUZZ_CHECK(v.metric().size() <= n && v.endpoint().size() <= n && v.tags().size() <= n &&
                 v.value().size() <= n);
    }
  }
  return 0;
}
