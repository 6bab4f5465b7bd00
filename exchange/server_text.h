#pragma once

// The server as the user writes it: host and port joined by a colon, or a URL whose scheme
// says how the connection is secured and whose user part says who logs in.

#include <string>
#include <string_view>

namespace exchange {

/// How the connection to the server is secured.
enum class TlsMode {
    None,      ///< Plain SMTP throughout.
    Optional,  ///< STARTTLS when the server offers it, plain otherwise.
    Required,  ///< STARTTLS, or no message at all (RFC 3207).
    OnConnect, ///< TLS from the first octet (RFC 8314 §3).
};

struct ServerAddress {
    std::string host;
    std::string port;
    /// Who logs in, percent-decoded; empty when nobody does.
    std::string user;
    TlsMode tls = TlsMode::None;
    /// Why the text cannot name a server; empty when it can.
    std::string problem;
};

/// Reads the server text:
/// - "host[:port]": plain SMTP, port "25" when none is given. The text is split at its first
///   ":" and everything after it is the port text, which must name a port (readPort): a
///   port that cannot be is refused here, before anything connects. A text starting with
///   "[" holds an IPv6 address literal up to the "]": "[::1]:2525" is host "::1", port "2525";
///   a bare IPv6 address ("::1", "fe80::1%eth0") is a host on port 25.
/// - "smtp://host[:port]": the same.
/// - "submission://[user@]host[:port]": STARTTLS required, port "587" by default.
/// - "submissions://[user@]host[:port]": TLS on connect, port "465" by default.
/// The scheme names are IANA's service names; they are read without regard to case, and a
/// single "/" may end the URL.
ServerAddress parseServerText(std::string_view text);

} // namespace exchange
