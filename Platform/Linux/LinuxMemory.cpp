#include "Platform/Memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kestrovane::memory {

void prepareForParallelWork() {
#if defined(__GLIBC__)
    // Also the margin the main heap grows by; memory in it that is never touched costs nothing.
    mallopt(M_TOP_PAD, 4 << 20);
#endif
}

}  // namespace kestrovane::memory
