#pragma once

// Strict decoders of the MIME transfer forms the message may use, written for the tests: a
// composer fault shows as an exception here instead of being smoothed over.

#include <string>
#include <string_view>

namespace fuzzing {

/// Decodes a quoted-printable body (RFC 2045 §6.7) whose lines end in CR LF. Strict: upper-case
/// hex digits only, only the literal characters the rules allow, no white space at a line's
/// end, no encoded line over 76 characters. Throws std::invalid_argument naming the fault.
std::string decodeQuotedPrintable(std::string_view encoded);

/// Undoes the RFC 2047 encoded-words of an unstructured header value (after unfolding): white
/// space between two adjacent encoded-words is dropped, "B" and "Q" encodings in UTF-8 are
/// understood. Throws std::invalid_argument on a malformed encoded-word or another charset.
std::string decodeEncodedWords(std::string_view value);

/// Removes the CR LF of every folded header line (RFC 5322 §2.2.3).
std::string unfold(std::string_view value);

} // namespace fuzzing
