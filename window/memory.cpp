#include "memory.h"

#include <cstdlib> // defines __GLIBC__ where the C library is glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace window {

void keepLargeBlocksForReuse() {
#if defined(__GLIBC__)
    // By default glibc maps each large block (over a threshold that follows the blocks freed,
    // up to 32 MiB) straight from the kernel and unmaps it when freed, and hands free memory
    // at the top of the heap back at once. A large message's texts (the body in UTF-16 and in
    // UTF-8, the log) take such blocks, so each Send would fault in and zero all their pages
    // anew, and a body over 16 MiB more so than a smaller one. Blocks up to this size now
    // come from the heap and stay there for the next message; the price is that much memory
    // kept after a large one.
    constexpr int kept = 256 * 1024 * 1024;
    mallopt(M_MMAP_THRESHOLD, kept);
    mallopt(M_TRIM_THRESHOLD, kept);
#endif
}

} // namespace window
