// The reassuring INFO lines of delivery: one when batches start to be spilled, one when a transfer
// service answers again after failed calls. Between them the failures are logged by their own
// ERROR lines; these two mark where an outage begins to cost disk and where it ends.
// Thread-safety: called from the batch sender and the refill workers at once; the state is atomic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace agent::buffer {

// A call to the main (gray: the gray) transfer service failed.
void NoteSendFailed(bool gray);
// A call to the service succeeded: after failures, logs "[cache][sendData] transfer service
// answers again after N failed calls" (the gray form says "transfer gray service") once, and
// the next spill of that service is announced again.
void NoteSendOk(bool gray);
// `values` values of a batch for the service were written to a spill file in `directory`: the
// first spill since the service last answered logs "[cache][sendData] transfer service
// unavailable, spilling batches to DIR (N values in the first one)", provided a call failed since
// then (a spill made only because the pause window is still open says nothing).
void NoteSpilled(bool gray, std::string_view directory, size_t values);

// Forgets both services' state (tests only).
void ResetDeliveryNotesForTest();

}  // namespace agent::buffer
