#pragma once

// Turns raw bytes into the UTF-8 text a socket hands on: every byte that is not part of a
// well-formed sequence becomes U+FFFD, and a sequence split between two reads is held back
// until its rest arrives.

#include <string>
#include <string_view>

namespace fuzzing {

class Utf8Decoder {
public:
    /// Returns the text of the bytes so far; with final set, an unfinished sequence at the end
    /// becomes U+FFFD instead of waiting.
    std::string feed(std::string_view bytes, bool final = false);

private:
    std::string carry_;
};

/// True when text is well-formed UTF-8 (Unicode Table 3-7).
bool isWellFormedUtf8(std::string_view text);

/// The same text with each byte that is not part of a well-formed sequence replaced by U+FFFD.
std::string toWellFormedUtf8(std::string_view bytes);

} // namespace fuzzing
