#include "platform/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

namespace {
// Two arenas: the threads' small blocks come from their own caches, so two
// locks are enough for the blocks that do not.
constexpr int kHeapArenas = 2;
}  // namespace

void ShareHeapArenas() {
#if defined(__GLIBC__)
  (void)::mallopt(M_ARENA_MAX, kHeapArenas);
#endif
}

void ReturnFreeMemory() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

}  // namespace platform
