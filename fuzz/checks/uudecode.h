#pragma once

// A strict decoder of uuencoded text, written for the tests so that the encoder is checked
// against code that shares nothing with it.

#include <cstddef>
#include <string>
#include <string_view>

namespace fuzzing {

struct UUDecoded {
    std::string mode;  ///< The mode field of the begin line ("664").
    std::string name;  ///< The file name of the begin line.
    std::string bytes; ///< The decoded contents.
    /// The longest data line, line feed not counted.
    std::size_t longestDataLine = 0;
    /// True when every pad byte of the last data line decoded as a space.
    bool padIsSpaces = true;
};

/// Decodes text of the form "begin MODE NAME\n", data lines, "`\n" (or " \n"), "end\n".
/// Only line feed line ends, no text after "end\n", every data line but the last holding 45
/// bytes and exactly as many characters as its length calls for. Throws std::invalid_argument
/// naming the line at fault.
UUDecoded uudecode(std::string_view text);

} // namespace fuzzing
