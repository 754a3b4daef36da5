// What a piece of work allocates through operator new at its highest. A binary that links
// agent_test_alloc_peak counts every byte allocated through operator new (by the allocator's own
// sizes), so a test can compare the peak of one call with the size of its input: a decoder or a
// download that holds its whole input shows a peak of at least that size.
#pragma once

#include <cstdint>
#include <functional>

namespace agent::testing {

// The most bytes in use through operator new while `fn` ran, above those in use when it started
// (by every thread of the process).
int64_t AllocPeakDuring(const std::function<void()>& fn);

}  // namespace agent::testing
