// Process-wide state of the batch sender and the spill files: the send counters of one evaluation
// period, the send pause windows of the main and gray services, the newest spill file made and
// replayed, the count of spill lines that failed to decode, and the count of values lost.
// Thread-safety: every value is an atomic; readers and writers use atomic loads and stores only.
#pragma once

#include <atomic>
#include <cstdint>

namespace agent::core {

// Sends started / batches delivered / attempts failed since the last window evaluation.
extern std::atomic<int64_t> ReqCount;
extern std::atomic<int64_t> SuccessCount;
extern std::atomic<int64_t> FailedCount;
extern std::atomic<int64_t> SuccessCountGray;
extern std::atomic<int64_t> FailedCountGray;

// Send pause windows: start (Unix seconds) and length (seconds); open while both are above 0 and
// less than the length has passed since the start.
extern std::atomic<int64_t> StartSleepTime;
extern std::atomic<int64_t> SleepTime;
extern std::atomic<int64_t> StartSleepTimeGray;
extern std::atomic<int64_t> SleepTimeGray;

// Creation second of the newest spill file the agent made (either directory); 0 before the first.
extern std::atomic<int64_t> storeTimeStamp;
// Number of the newest replayable spill file at the start of the latest refill pass.
extern std::atomic<int64_t> LatestFileName;
// Spill lines that failed to decode.
extern std::atomic<int64_t> UnmarshalFailedNum;
// Values dropped because neither sent nor stored: a failed batch (or gray copy) whose spill
// failed or that was not spilled with resend off, and values the termination spill could not
// write.
extern std::atomic<int64_t> LostValuesNum;
// Values of failed batches held in memory because their spill failed too (a full or read-only
// spill disk), waiting to be written once it works again; at most the receive queue's capacity
// per spill directory.
extern std::atomic<int64_t> HeldValuesNum;

// Zeroes every value above (tests).
void ResetBufferStatsForTest();

}  // namespace agent::core
