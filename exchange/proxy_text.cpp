#include "exchange/proxy_text.h"

#include "exchange/url_text.h"

#include <array>
#include <cstddef>

namespace exchange {

namespace {

struct Scheme {
    std::string_view name;
    ProxyKind kind;
};

constexpr std::array<Scheme, 3> schemes = {{
    {"socks5", ProxyKind::Socks5},
    {"socks5h", ProxyKind::Socks5Hostname},
    {"http", ProxyKind::HttpConnect},
}};
constexpr std::string_view schemeEnd = "://";
// RFC 1929 §2: each of the user name and the password is one to 255 octets.
constexpr std::size_t longestSocksLogin = 255;

bool isPrintableAscii(std::string_view text) {
    for (const char c : text) {
        if (c < 0x20 || c > 0x7e) {
            return false;
        }
    }
    return true;
}

// RFC 3986 §3.1: a letter, then letters, digits, "+", "-" and ".".
bool isSchemeName(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!letter && (i == 0 || !other)) {
            return false;
        }
    }
    return !text.empty();
}

// A host name or an IPv4 address (RFC 3986 §3.2.2), without percent-encoding.
bool isHostName(std::string_view host) {
    for (const char c : host) {
        const bool letterOrDigit =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && c != '-' && c != '.' && c != '_') {
            return false;
        }
    }
    return !host.empty();
}

// Reads "[user[:password]@]host[:port]" into the proxy; false, with the problem set, when it
// cannot be read.
bool readAuthority(std::string_view authority, const std::string &name, ProxyAddress &proxy) {
    // The last "@": a user name that is an address ("me@example.org") may be left unencoded.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view login = authority.substr(0, at);
        const std::size_t colon = login.find(':');
        if (!percentDecode(login.substr(0, colon), proxy.user) ||
            (colon != std::string_view::npos &&
             !percentDecode(login.substr(colon + 1), proxy.password))) {
            proxy.problem = name + " has a \"%\" not followed by two hex digits in its login";
            return false;
        }
        if (proxy.user.empty()) {
            proxy.problem = name + " has a login without a user name";
            return false;
        }
        // What Qt sends of a login is its Latin-1 text; only ASCII arrives as written.
        if (!isPrintableAscii(proxy.user) || !isPrintableAscii(proxy.password)) {
            proxy.problem = name + " has a login with a character that is not printable ASCII";
            return false;
        }
        if (proxy.kind == ProxyKind::HttpConnect && proxy.user.find(':') != std::string::npos) {
            // RFC 7617 §2: Basic joins the two with the first colon.
            proxy.problem = name + " has a user name with a \":\", which an HTTP proxy's login "
                                   "cannot carry";
            return false;
        }
        if (proxy.kind != ProxyKind::HttpConnect &&
            (proxy.user.size() > longestSocksLogin || proxy.password.size() > longestSocksLogin)) {
            proxy.problem = name + " has a user name or password longer than SOCKS5 allows (" +
                            std::to_string(longestSocksLogin) + " octets)";
            return false;
        }
        authority.remove_prefix(at + 1);
    }
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            proxy.problem = name + " has \"[\" without \"]\"";
            return false;
        }
        const std::string_view address = authority.substr(1, close - 1);
        if (!isBareIpv6(address) || address.find('%') != std::string_view::npos) {
            proxy.problem = name + " has no IPv6 address in its \"[]\"";
            return false;
        }
        proxy.host = address;
        authority.remove_prefix(close + 1);
        if (!authority.empty() && authority.front() != ':') {
            proxy.problem = name + " has more than a port after \"]\"";
            return false;
        }
    } else {
        const std::size_t colon = authority.find(':');
        proxy.host = authority.substr(0, colon);
        authority.remove_prefix(colon == std::string_view::npos ? authority.size() : colon);
        if (proxy.host.empty()) {
            proxy.problem = name + " names no host";
            return false;
        }
        if (!isHostName(proxy.host)) {
            proxy.problem = name + " names a host that is neither a host name nor an address";
            return false;
        }
    }
    if (authority.empty()) {
        return true;
    }
    const std::string_view port = authority.substr(1);
    unsigned long number = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') {
            proxy.problem = name + " has a port that is not a number";
            return false;
        }
        number = number * 10 + static_cast<unsigned long>(c - '0');
        if (number > 65535) {
            break;
        }
    }
    if (port.empty()) {
        proxy.problem = name + " has no port after \":\"";
        return false;
    }
    if (number == 0 || number > 65535) {
        proxy.problem = name + " has a port out of range (1 to 65535)";
        return false;
    }
    proxy.port = static_cast<std::uint16_t>(number);
    return true;
}

} // namespace

ProxyAddress parseProxyText(std::string_view text, std::string_view name) {
    const std::string subject(name);
    ProxyAddress proxy;
    if (text.empty()) {
        proxy.problem = subject + " is empty";
        return proxy;
    }
    std::string_view authority = text;
    if (const std::size_t schemeLength = text.find(schemeEnd);
        schemeLength != std::string_view::npos) {
        const std::string_view scheme = text.substr(0, schemeLength);
        const Scheme *known = nullptr;
        for (const Scheme &one : schemes) {
            if (equalsIgnoringCase(scheme, one.name)) {
                known = &one;
            }
        }
        if (known == nullptr) {
            // Only a scheme's name is quoted: text of any other kind may be part of a password.
            proxy.problem = isSchemeName(scheme)
                                ? subject + " names an unknown scheme \"" + std::string(scheme) +
                                      "\" (socks5, socks5h or http)"
                                : subject + " has a \"://\" after no scheme";
            return proxy;
        }
        proxy.kind = known->kind;
        authority.remove_prefix(schemeLength + schemeEnd.size());
    }
    if (!authority.empty() && authority.back() == '/') {
        authority.remove_suffix(1);
    }
    // A "/", "?" or "#" ends the authority (RFC 3986 §3.2); a login holding one encodes it.
    if (authority.find_first_of("/?#") != std::string_view::npos) {
        proxy.problem = subject + " has more than a proxy: a path, a query or a fragment";
        return proxy;
    }
    if (!readAuthority(authority, subject, proxy)) {
        // Nothing of the login outlives a text that cannot be used.
        proxy.user.clear();
        proxy.password.clear();
        proxy.host.clear();
    }
    return proxy;
}

std::string proxyShown(const ProxyAddress &proxy) {
    const bool bracketed = proxy.host.find(':') != std::string::npos;
    return (bracketed ? "[" + proxy.host + "]" : proxy.host) + ":" + std::to_string(proxy.port);
}

ProxyChoice chooseProxy(const std::optional<std::string> &given, std::string_view givenName,
                        bool ignoreEnvironment,
                        const std::function<const char *(const char *)> &lookup) {
    std::string text;
    std::string_view name;
    if (given) {
        text = *given;
        name = givenName;
    } else if (!ignoreEnvironment) {
        // curl reads the lower-case name first, and takes an empty value for none.
        for (const char *variable : {"all_proxy", "ALL_PROXY"}) {
            const char *value = lookup(variable);
            if (value != nullptr && *value != '\0') {
                text = value;
                name = variable;
                break;
            }
        }
    }
    if (name.empty()) {
        return {};
    }
    ProxyAddress proxy = parseProxyText(text, name);
    if (!proxy.problem.empty()) {
        return {std::nullopt, std::move(proxy.problem)};
    }
    return {std::move(proxy), {}};
}

} // namespace exchange
