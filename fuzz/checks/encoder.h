#pragma once

// Encodes arbitrary bytes with the UU encoder, fed in arbitrary pieces, and checks the text
// against a decoder of the tests' own.
//
// The input: its first octet seeds the split into pieces and picks the path; the rest is the
// file's contents.

#include <string>
#include <string_view>

namespace fuzzing {

/// Returns a description of the first property that failed, or an empty text.
std::string checkEncoder(std::string_view input);

/// The same for the whole-file path: the contents go into a file that EncodeFile reads.
std::string checkEncodeFile(std::string_view contents);

} // namespace fuzzing
