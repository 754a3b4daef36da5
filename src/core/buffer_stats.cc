/*
 * Holds the counters that the sender and the spill files share, each starting at zero, and the
 * reset that tests use.
 */
#include "src/core/buffer_stats.h"

namespace agent::core {

std::atomic<int64_t> ReqCount{0};
std::atomic<int64_t> SuccessCount{0};
std::atomic<int64_t> FailedCount{0};
std::atomic<int64_t> SuccessCountGray{0};
std::atomic<int64_t> FailedCountGray{0};
std::atomic<int64_t> StartSleepTime{0};
std::atomic<int64_t> SleepTime{0};
std::atomic<int64_t> StartSleepTimeGray{0};
std::atomic<int64_t> SleepTimeGray{0};
std::atomic<int64_t> storeTimeStamp{0};
std::atomic<int64_t> LatestFileName{0};
std::atomic<int64_t> UnmarshalFailedNum{0};
std::atomic<int64_t> LostValuesNum{0};
std::atomic<int64_t> HeldValuesNum{0};

// Clears one value at a time, so a thread still counting can leave some non-zero. A counter added
// above needs an entry in this list too.
void ResetBufferStatsForTest() {
  for (auto* a : {&ReqCount, &SuccessCount, &FailedCount, &SuccessCountGray, &FailedCountGray,
                  &StartSleepTime, &SleepTime, &StartSleepTimeGray, &SleepTimeGray, &storeTimeStamp,
                  &LatestFileName, &UnmarshalFailedNum, &LostValuesNum, &HeldValuesNum}) {
    a->store(0);
  }
}

}  // namespace agent::core
