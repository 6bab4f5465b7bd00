#include "exchange/server_text.h"

#include "exchange/url_text.h"

#include <array>
#include <cstddef>

namespace exchange {

namespace {

struct Scheme {
    std::string_view name;
    std::string_view defaultPort;
    TlsMode tls;
};

constexpr std::string_view plainPort = "25";
constexpr std::array<Scheme, 3> schemes = {{
    {"smtp", plainPort, TlsMode::None},
    {"submission", "587", TlsMode::Required},
    {"submissions", "465", TlsMode::OnConnect},
}};
constexpr std::string_view schemeEnd = "://";

// "host[:port]" or "[v6][:port]" or a bare IPv6 address.
void splitHostAndPort(std::string_view text, std::string_view defaultPort, ServerAddress &server) {
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) {
            server.problem = "the server text has \"[\" without \"]\"";
            return;
        }
        server.host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') {
            server.problem = "the server text has more than a port after \"]\"";
            server.host.clear();
            return;
        }
    } else if (isBareIpv6(text)) {
        server.host = text;
    } else {
        const std::size_t colon = text.find(':');
        server.host = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
    }
    server.port = rest.empty() ? defaultPort : rest.substr(1);
    if (const PortNumber port = readPort(server.port); !port.problem.empty()) {
        server.problem = port.problem;
        server.host.clear();
        server.port.clear();
    }
}

} // namespace

ServerAddress parseServerText(std::string_view text) {
    ServerAddress server;
    if (text.empty()) {
        server.problem = "the server text is empty";
        return server;
    }
    const std::size_t schemeLength = text.find(schemeEnd);
    if (schemeLength == std::string_view::npos) {
        splitHostAndPort(text, plainPort, server);
        return server;
    }
    const std::string_view name = text.substr(0, schemeLength);
    const Scheme *scheme = nullptr;
    for (const Scheme &known : schemes) {
        if (equalsIgnoringCase(name, known.name)) {
            scheme = &known;
        }
    }
    if (scheme == nullptr) {
        server.problem = "the server text names an unknown scheme \"" + std::string(name) +
                         "\" (smtp, submission or submissions)";
        return server;
    }
    server.tls = scheme->tls;
    std::string_view authority = text.substr(schemeLength + schemeEnd.size());
    if (!authority.empty() && authority.back() == '/') {
        authority.remove_suffix(1);
    }
    if (authority.find('/') != std::string_view::npos) {
        server.problem = "the server text has a path after the server";
        return server;
    }
    // The last "@": an address typed as the user name ("me@example.org@host") stays whole.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        // RFC 3986 §3.2.1: "user:password" in the user part is deprecated. A password written
        // there would show wherever the server text does, so it is refused, not taken; the
        // user part is not read at all, lest the password go out as part of the name.
        if (authority.substr(0, at).find(':') != std::string_view::npos) {
            server.problem = "the user part of the server text holds a password after \":\": "
                             "give the password apart, and write a \":\" in a user name as %3A";
            return server;
        }
        if (!percentDecode(authority.substr(0, at), server.user)) {
            server.problem = "the user part of the server text has a \"%\" not followed by two "
                             "hex digits";
            return server;
        }
        if (server.user.empty() || hasControl(server.user)) {
            server.problem = server.user.empty()
                                 ? "the user part of the server text is empty"
                                 : "the user part of the server text holds a control character";
            server.user.clear();
            return server;
        }
        authority.remove_prefix(at + 1);
    }
    if (authority.empty()) {
        server.problem = "the server text names no host";
        return server;
    }
    splitHostAndPort(authority, scheme->defaultPort, server);
    if (!server.problem.empty()) {
        server.user.clear();
    }
    return server;
}

} // namespace exchange
