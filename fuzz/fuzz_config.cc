// The configuration file decoder, and the round trip through the record's JSON form: a record
// that decoded encodes to a text that decodes to the same record.
#include <string>

#include "fuzz/fuzz_util.h"
#include "src/core/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  auto cfg = core::DecodeConfig(fuzz::AsText(data, size));
  if (!cfg.ok()) return 0;
  const std::string once = core::EncodeConfig(*cfg);
  auto again = core::DecodeConfig(once);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(core::EncodeConfig(*again) == once);
  return 0;
}
