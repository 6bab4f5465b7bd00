#pragma once

// Well-formed UTF-8 as the Unicode Standard defines it (§3.9, Table 3-7): the range of a
// sequence's second octet depends on its first, which rules out overlong forms, surrogates and
// values over U+10FFFF. The one place that judges UTF-8 for the log and the socket alike.

#include <cstddef>
#include <string_view>

namespace exchange::utf8 {

/// U+FFFD REPLACEMENT CHARACTER, which stands in for octets that are not well-formed.
inline constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

enum class Form {
    WellFormed,
    IllFormed,
    /// The start of a well-formed sequence that the text ends before: octets that come after
    /// it may complete it.
    Unfinished,
};

struct Sequence {
    Form form = Form::IllFormed;
    /// WellFormed: the sequence's length, 1 to 4. IllFormed: the length of its maximal
    /// ill-formed subpart (§3.9, D93b), 1 to 3. Unfinished: the whole text.
    std::size_t length = 1;
};

/// What the octets at the front of a non-empty text form.
Sequence firstSequence(std::string_view text);

} // namespace exchange::utf8
