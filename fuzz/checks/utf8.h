#pragma once

// UTF-8 well-formedness as the checks judge it, written apart from the program's own reading
// so that the two check each other.

#include <string>
#include <string_view>

namespace fuzzing {

/// True when text is well-formed UTF-8 (Unicode Table 3-7).
bool isWellFormedUtf8(std::string_view text);

/// The same text with each byte that is not part of a well-formed sequence replaced by U+FFFD.
std::string toWellFormedUtf8(std::string_view bytes);

} // namespace fuzzing
