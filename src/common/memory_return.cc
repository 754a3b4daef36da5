#include "src/common/memory_return.h"

#include <malloc.h>

namespace agent::common {

void GiveBackFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace agent::common
