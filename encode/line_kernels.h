#pragma once

// The inner loops of the encoder, kept apart so that the tests can hold each one against the
// others. Not for use outside encode/.

#include <cstddef>

namespace UUEncode::detail {

/// Writes the four characters for each of `groups` groups of three bytes; returns the end of
/// what it wrote.
char *encodeGroups(const unsigned char *bytes, std::size_t groups, char *out);

/// Writes `lines` full data lines (62 characters each) for lines * 45 bytes, on any processor.
char *encodeLinesPortable(const unsigned char *bytes, std::size_t lines, char *out);

/// Whether this processor runs encodeLinesSsse3.
bool ssse3Available();

/// As encodeLinesPortable, with SSSE3 instructions; only where ssse3Available() says so.
char *encodeLinesSsse3(const unsigned char *bytes, std::size_t lines, char *out);

/// The fastest of the above that this processor runs.
char *encodeLines(const unsigned char *bytes, std::size_t lines, char *out);

} // namespace UUEncode::detail
