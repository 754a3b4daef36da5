// The process's one source of random integers, used for retry pauses, pacing and random picks.
// Tests replace it to make pauses immediate and picks predictable. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>

namespace agent::common {

// A uniformly distributed integer in [0, n); 0 when n <= 0.
int64_t RandInt(int64_t n);

// Replaces the source; an empty function restores the real generator. The replacement's result
// is used as returned (callers rely on it staying in [0, n)).
void SetRandForTest(std::function<int64_t(int64_t)> fn);

}  // namespace agent::common
