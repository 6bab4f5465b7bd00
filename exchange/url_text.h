#pragma once

// The small rules of URL text (RFC 3986) that the server text and the proxy text share.

#include <cstdint>
#include <string>
#include <string_view>

namespace exchange {

/// Whether the texts are equal, ASCII letters compared without regard to case.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

/// Whether the text starts with the prefix, ASCII letters compared without regard to case.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix);

/// Undoes percent-encoding (RFC 3986 §2.1); false when a "%" is not followed by two hex digits.
bool percentDecode(std::string_view text, std::string &decoded);

/// Whether the text holds a C0 control character or DEL.
bool hasControl(std::string_view text);

/// An IPv6 address written without brackets: two colons at least, and nothing but hex digits,
/// colons and the dots of an embedded IPv4 address before any zone.
bool isBareIpv6(std::string_view text);

/// A port as a server text or a proxy URL writes it (RFC 3986 §3.2.3): decimal digits, leading
/// zeros allowed, naming 1 to 65535.
struct PortNumber {
    enum class Problem { None, Missing, NotANumber, OutOfRange };
    std::uint16_t number = 0;
    Problem kind = Problem::None;
    /// Why the text names no port ("port \"smtp\" is not a number"); empty when it does.
    std::string problem;
};
PortNumber readPort(std::string_view text);

} // namespace exchange
