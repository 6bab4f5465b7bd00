#pragma once

// How the program uses the C library's allocator.

namespace window {

/// Keeps large freed blocks in the process for the next message rather than handing them back
/// to the system at once. Does nothing where the C library is not glibc.
void keepLargeBlocksForReuse();

} // namespace window
