/*
 * Wraps two glibc malloc controls; with any other C library both functions do nothing.
 */
#include "src/common/memory_return.h"

#include <malloc.h>

namespace agent::common {

void MapLargeBlocksApart() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kGiveBackAfterBytes));
#endif
}

void GiveBackFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace agent::common
