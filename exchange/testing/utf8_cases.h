#pragma once

// Octet strings at the edges of well-formed UTF-8 (the Unicode Standard, Table 3-7), each with
// the sequences it reads as from its front: the table the exchange's UTF-8 rule and the
// socket's decoder are both held against. Header-only.

#include "exchange/utf8.h"

#include <cstddef>
#include <string>
#include <vector>

namespace exchange::testing {

struct Utf8Case {
    const char *name;
    std::string octets;
    /// What utf8::firstSequence finds at the front, then at the front of what follows, and so on.
    std::vector<utf8::Sequence> sequences;
};

inline const std::vector<Utf8Case> &utf8Cases() {
    using utf8::Form;
    constexpr utf8::Sequence one{Form::WellFormed, 1};
    constexpr utf8::Sequence two{Form::WellFormed, 2};
    constexpr utf8::Sequence three{Form::WellFormed, 3};
    constexpr utf8::Sequence four{Form::WellFormed, 4};
    constexpr utf8::Sequence bad{Form::IllFormed, 1};
    static const std::vector<Utf8Case> cases = {
        {"ASCII", "a", {one}},
        {"lowest two-octet, U+0080", "\xC2\x80", {two}},
        {"highest two-octet, U+07FF", "\xDF\xBF", {two}},
        {"lowest three-octet, U+0800", "\xE0\xA0\x80", {three}},
        {"last before the surrogates, U+D7FF", "\xED\x9F\xBF", {three}},
        {"first after the surrogates, U+E000", "\xEE\x80\x80", {three}},
        {"U+FFFD itself", "\xEF\xBF\xBD", {three}},
        {"highest three-octet, U+FFFF", "\xEF\xBF\xBF", {three}},
        {"lowest four-octet, U+10000", "\xF0\x90\x80\x80", {four}},
        {"highest scalar, U+10FFFF", "\xF4\x8F\xBF\xBF", {four}},
        {"overlong NUL", "\xC0\x80", {bad, bad}},
        {"overlong two-octet", "\xC1\xBF", {bad, bad}},
        {"overlong three-octet", "\xE0\x9F\xBF", {bad, bad, bad}},
        {"overlong four-octet", "\xF0\x8F\xBF\xBF", {bad, bad, bad, bad}},
        {"first surrogate", "\xED\xA0\x80", {bad, bad, bad}},
        {"last surrogate", "\xED\xBF\xBF", {bad, bad, bad}},
        {"over U+10FFFF", "\xF4\x90\x80\x80", {bad, bad, bad, bad}},
        {"lead F5", "\xF5\x80\x80\x80", {bad, bad, bad, bad}},
        {"lead FF", "\xFF", {bad}},
        {"five-octet form", "\xF8\x88\x80\x80\x80", {bad, bad, bad, bad, bad}},
        {"lone continuation", "\x80", {bad}},
        {"continuation after a whole sequence", "\xC2\x80\x80", {two, bad}},
        {"two-octet cut short",
         "\xC2"
         "A",
         {bad, one}},
        {"three-octet cut short",
         "\xE2\x82"
         "A",
         {{Form::IllFormed, 2}, one}},
        {"four-octet cut short",
         "\xF0\x9F\x98"
         "A",
         {{Form::IllFormed, 3}, one}},
        {"new lead inside a sequence", "\xE2\xD0\x9F", {bad, two}},
        {"two-octet unfinished at the end", "a\xC2", {one, {Form::Unfinished, 1}}},
        {"three-octet unfinished at the end", "a\xE2\x82", {one, {Form::Unfinished, 2}}},
        {"four-octet unfinished at the end", "a\xF0\x9F\x98", {one, {Form::Unfinished, 3}}},
        {"mixed",
         "a\xE2\x82\xAC\xFF"
         "b\xD0\x9F",
         {one, three, bad, one, two}},
    };
    return cases;
}

/// The text of a case's octets as a decoder that has seen all of them gives it: each octet of
/// an ill-formed or unfinished sequence becomes U+FFFD.
inline std::string decodedPerOctet(const Utf8Case &row) {
    std::string text;
    std::size_t at = 0;
    for (const utf8::Sequence &sequence : row.sequences) {
        if (sequence.form == utf8::Form::WellFormed) {
            text.append(row.octets, at, sequence.length);
        } else {
            for (std::size_t i = 0; i < sequence.length; ++i)
                text.append(utf8::replacementCharacter);
        }
        at += sequence.length;
    }
    return text;
}

} // namespace exchange::testing
