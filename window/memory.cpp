#include "memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace window {

void keepLargeBlocksForReuse() {
#if defined(__GLIBC__)
    // glibc takes each block over 32 MiB straight from the kernel and unmaps it when it is
    // freed. A large message is copied into such blocks several times (the body's text, the
    // log's), so each Send would fault in and zero every page of them anew. Up to this size
    // they come from the heap and stay there for the next message.
    constexpr int kept = 256 * 1024 * 1024;
    mallopt(M_MMAP_THRESHOLD, kept);
    mallopt(M_TRIM_THRESHOLD, kept);
#endif
}

} // namespace window
