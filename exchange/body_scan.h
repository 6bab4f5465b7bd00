#pragma once

// What decides how a body travels (RFC 2045 §2.7, §2.8; RFC 5322 §2.1.1): whether it holds
// octets that are not ASCII, a NUL, or a line over 998 octets. Gathered from the body part by
// part, so that a body read from a file in pieces is looked at as it is read.

#include <cstddef>
#include <stdexcept>
#include <string_view>

namespace exchange {

struct BodyFacts {
    bool nonAscii = false;
    bool nul = false;
    /// Some line, between line ends of any kind (CR LF, a bare LF, a bare CR), is longer than
    /// 998 octets.
    bool longLine = false;

    bool operator==(const BodyFacts &) const = default;
};

/// Raised when the body cannot be read, or no longer fits what was found in it before; what()
/// is the reason.
class BodyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The facts of a body given in parts split anywhere: the parts joined give the facts of the
/// whole, as bodyFacts finds them.
class BodyScanner {
public:
    void add(std::string_view part);
    /// Goes on with what another scanner found in the text that follows this one's, so that
    /// parts of a body can be looked at apart, at the same time.
    void append(const BodyScanner &next);
    const BodyFacts &facts() const { return facts_; }

private:
    BodyFacts facts_;
    std::size_t lineLength_ = 0; // Of the line that the last part left open.
    // Of the first line, up to one octet over the limit; for append.
    std::size_t firstLineLength_ = 0;
    bool sawLineEnd_ = false;
};

BodyFacts bodyFacts(std::string_view body);

} // namespace exchange
