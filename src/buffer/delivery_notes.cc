#include "src/buffer/delivery_notes.h"

#include <atomic>

#include "src/core/log.h"

namespace agent::buffer {
namespace {

struct ServiceState {
  std::atomic<int64_t> failedCalls{0};
  std::atomic<bool> spilling{false};
};

ServiceState& state(bool gray) {
  static ServiceState main, grayState;
  return gray ? grayState : main;
}

const char* serviceName(bool gray) { return gray ? "transfer gray service" : "transfer service"; }

}  // namespace

void NoteSendFailed(bool gray) { state(gray).failedCalls.fetch_add(1); }

void NoteSendOk(bool gray) {
  ServiceState& s = state(gray);
  s.spilling.store(false);
  if (int64_t failed = s.failedCalls.exchange(0); failed > 0) {
    core::INFOF("[cache][sendData] %s answers again after %d failed calls\n", serviceName(gray),
                failed);
  }
}

void NoteSpilled(bool gray, std::string_view directory, size_t values) {
  if (values == 0) return;
  ServiceState& s = state(gray);
  // A batch spilled while the pause window is still open, after the service has answered again
  // (a replay got through), tells nothing about the service: only a failing one is announced.
  if (s.failedCalls.load() == 0) return;
  if (!s.spilling.exchange(true)) {
    core::INFOF(
        "[cache][sendData] %s unavailable, spilling batches to %s (%d values in the "
        "first one)\n",
        serviceName(gray), directory, values);
  }
}

void ResetDeliveryNotesForTest() {
  for (bool gray : {false, true}) {
    state(gray).failedCalls.store(0);
    state(gray).spilling.store(false);
  }
}

}  // namespace agent::buffer
