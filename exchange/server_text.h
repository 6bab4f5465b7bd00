#pragma once

// The server as the user writes it: host and port joined by a colon.

#include <string>
#include <string_view>

namespace exchange {

struct ServerAddress {
    std::string host;
    std::string port;
    /// Why the text cannot name a server; empty when it can.
    std::string problem;
};

/// Splits the text at its first ":" (port "25" when there is none); everything after that
/// colon is the port text, handed on unchecked. A text starting with "[" holds an IPv6
/// address literal up to the "]": "[::1]:2525" is host "::1", port "2525".
ServerAddress parseServerText(std::string_view text);

} // namespace exchange
