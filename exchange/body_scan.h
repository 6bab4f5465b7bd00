#pragma once

// What decides how a body travels (RFC 2045 §2.7, §2.8; RFC 5322 §2.1.1): whether it holds
// octets that are not ASCII, a NUL, or a line over 998 octets; and how long it is. Whether it
// is UTF-8 decides whether it may be labelled so (RFC 2046 §4.1.2). Gathered from
// the body part by part, so that a body read from a file in pieces is looked at as it is read.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace exchange {

struct BodyFacts {
    bool nonAscii = false;
    bool nul = false;
    /// Some line, between line ends of any kind (CR LF, a bare LF, a bare CR), is longer than
    /// 998 octets.
    bool longLine = false;
    /// The body's length in octets, as it was looked at: what the message carries of it.
    std::uint64_t size = 0;
    /// Some octets are not well-formed UTF-8 (Unicode's Table 3-7), or the body ends inside a
    /// sequence.
    bool notUtf8 = false;

    bool operator==(const BodyFacts &) const = default;
};

/// Raised when the body cannot be read, or no longer is what was looked at before; what() is
/// the reason.
class BodyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The facts of a body given in parts split anywhere: the parts joined give the facts of the
/// whole, as bodyFacts finds them.
class BodyScanner {
public:
    void add(std::string_view part);
    const BodyFacts &facts() const { return facts_; }

private:
    void checkUtf8(std::string_view part);

    BodyFacts facts_;
    std::size_t lineLength_ = 0; // Of the line that the last part left open.
    // The UTF-8 sequence that the last part left open: how many octets it still needs, and the
    // range the next one must be in.
    int utf8Due_ = 0;
    unsigned char utf8Low_ = 0x80;
    unsigned char utf8High_ = 0xBF;
    bool utf8Broken_ = false;
};

BodyFacts bodyFacts(std::string_view body);

} // namespace exchange
