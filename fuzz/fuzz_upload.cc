// The bodies of the sample upload routes: /api/upload (a whole transfer request, checked record
// by record as it is decoded, strictly and not) when the first byte is even, /api/update (a bare
// list of samples) when odd. Each goes through the decoder its handler calls.
#include <cmath>
#include <cstddef>

#include "fuzz/fuzz_util.h"
#include "src/http/upload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  const fuzz::Selected in = fuzz::Select(data, size, 2);
  const size_t n = in.text.size();
  if (in.choice == 0) {
    for (bool strict : {false, true}) {
      auto up = http::DecodeUploadRequest(in.text, strict);
      if (!up.ok()) return 0;
      const auto& values = up->request.metricvalues();
      FUZZ_CHECK(up->total >= 0 && static_cast<size_t>(up->total) <= n / 2);
      if (up->code != http::kRetOk) {
        // Refused: nothing kept, and the failing sample fails the same check again.
        FUZZ_CHECK(values.empty() && !http::RetMessage(up->code).empty());
        FUZZ_CHECK(http::CheckRecord(up->failed, up->failedNull, strict) == up->code);
        if (up->failedNull) FUZZ_CHECK(up->failed.ByteSizeLong() == 0);
        continue;
      }
      FUZZ_CHECK(values.size() == up->total);
      for (const auto& v : values) {
        FUZZ_CHECK(!std::isnan(v.value()));
        FUZZ_CHECK(http::CheckRecord(v, false, strict) == http::kRetOk);
      }
    }
    return 0;
  }
  const http::UpdateSamples u = http::DecodeUpdateSamples(in.text);
  if (u.fault != http::UpdateSamples::Fault::kNone) return 0;
  FUZZ_CHECK(u.count >= 0 && static_cast<size_t>(u.count) <= n / 2);
  if (u.hasEmpty) {
    FUZZ_CHECK(u.count > 0 && u.numeric.empty() && u.text.empty());
    return 0;
  }
  if (u.isText) {
    FUZZ_CHECK(u.numeric.empty() && u.text.size() == static_cast<size_t>(u.count));
  } else {
    FUZZ_CHECK(u.text.empty() && u.numeric.size() == static_cast<size_t>(u.count));
    for (const auto& v : u.numeric) FUZZ_CHECK(!std::isnan(v->value()));
  }
  return 0;
}
