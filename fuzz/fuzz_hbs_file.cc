// The local back end's heartbeat file: the same parser its file watcher calls.
#include <string>

#include "fuzz/fuzz_util.h"
#include "tools/local_backend/hbs_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using agent::fuzz::AsText;
  agent::local_backend::HbsAnswers a;
  absl::Status st = agent::local_backend::ParseHbsAnswers(AsText(data, size), &a);
  if (!st.ok()) return 0;
  // Every port handed on fits 16 bits, and no list can hold more elements than the text has
  // bytes.
  for (uint32_t p : a.items.monitorports()) FUZZ_CHECK(p <= 65535);
  FUZZ_CHECK(static_cast<size_t>(a.items.monitoritems_size() + a.items.monitorprocesses_size() +
                                 a.items.monitorports_size() + a.klog.klogconfs_size()) <= size);
  return 0;
}
