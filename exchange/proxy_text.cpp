#include "exchange/proxy_text.h"

#include "exchange/url_text.h"

#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <utility>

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
    // The proxy's own words for the server text's rule, naming the option or variable.
    const PortNumber port = readPort(authority.substr(1));
    switch (port.kind) {
    case PortNumber::Problem::None:
        break;
    case PortNumber::Problem::Missing:
        proxy.problem = name + " has no port after \":\"";
        return false;
    case PortNumber::Problem::NotANumber:
        proxy.problem = name + " has a port that is not a number";
        return false;
    case PortNumber::Problem::OutOfRange:
        proxy.problem = name + " has a port out of range (1 to 65535)";
        return false;
    }
    proxy.port = port.number;
    return true;
}

// An IPv4 or IPv6 address as its octets in network order.
struct IpAddress {
    int family = AF_INET;
    std::array<unsigned char, 16> octets{};
    unsigned int bitCount = 32;
};

// The address that the text writes, in `family` when one is given; none when it writes no
// address. inet_pton reads IPv4 only as four decimal parts, as curl does.
std::optional<IpAddress> ipAddress(std::string_view text, std::optional<int> family) {
    const std::string copy(text);
    for (const int one : {AF_INET, AF_INET6}) {
        IpAddress address;
        address.family = one;
        address.bitCount = one == AF_INET ? 32 : 128;
        if ((!family || *family == one) &&
            inet_pton(one, copy.c_str(), address.octets.data()) == 1) {
            return address;
        }
    }
    return std::nullopt;
}

std::string_view withoutBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// The value of the first variable that is set to a text that is not empty, and its name;
// curl reads the lower-case name first.
std::optional<std::pair<std::string_view, std::string>>
firstSet(const std::function<const char *(const char *)> &lookup, const char *lowerCase,
         const char *upperCase) {
    for (const char *variable : {lowerCase, upperCase}) {
        const char *value = lookup(variable);
        if (value != nullptr && *value != '\0') {
            return std::make_pair(std::string_view(variable), std::string(value));
        }
    }
    return std::nullopt;
}

// Whether the no_proxy entry "address[/bits]" (the address perhaps in brackets) holds the
// address. Bits that are not a number, or more than the address has, hold nothing; 0 bits, as
// curl reads them, compare the whole address, so that "0.0.0.0/0" does not send every server
// past the proxy.
bool rangeHolds(std::string_view entry, const IpAddress &address) {
    std::string_view network = entry.substr(0, entry.find('/'));
    unsigned int bits = address.bitCount;
    if (network.size() < entry.size()) {
        const std::string_view digits = entry.substr(network.size() + 1);
        if (digits.empty() || digits.size() > 3 ||
            digits.find_first_not_of("0123456789") != std::string_view::npos) {
            return false;
        }
        bits = static_cast<unsigned int>(std::stoul(std::string(digits)));
        if (bits > address.bitCount) {
            return false;
        }
        if (bits == 0) {
            bits = address.bitCount;
        }
    }
    if (address.family == AF_INET6 && network.size() >= 2 && network.front() == '[' &&
        network.back() == ']') {
        network = network.substr(1, network.size() - 2);
    }
    const std::optional<IpAddress> range = ipAddress(network, address.family);
    if (!range) {
        return false;
    }
    const std::size_t whole = bits / 8;
    for (std::size_t i = 0; i < whole; ++i) {
        if (range->octets[i] != address.octets[i]) {
            return false;
        }
    }
    const unsigned int rest = bits % 8;
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return rest == 0 || ((range->octets[whole] ^ address.octets[whole]) & mask) == 0;
}

// Whether the no_proxy entry names the host or a domain it is in: "example.org" holds
// example.org and mx.example.org, not badexample.org. A dot before the entry or after either
// changes nothing.
bool domainHolds(std::string_view entry, std::string_view host) {
    if (entry.back() == '.') {
        entry.remove_suffix(1);
    }
    if (!entry.empty() && entry.front() == '.') {
        entry.remove_prefix(1);
    }
    if (entry.empty() || entry.size() > host.size()) {
        return false;
    }
    const std::size_t start = host.size() - entry.size();
    return (start == 0 || host[start - 1] == '.') && equalsIgnoringCase(host.substr(start), entry);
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

bool noProxyNames(std::string_view list, std::string_view host) {
    if (host.empty()) {
        return false;
    }
    if (list == "*") {
        return true;
    }
    // A link-local address's zone ("fe80::1%eth0") names the interface, not the address.
    const std::optional<IpAddress> address =
        ipAddress(host.find(':') == std::string_view::npos ? host : host.substr(0, host.find('%')),
                  std::nullopt);
    if (!address && host.back() == '.') {
        host.remove_suffix(1);
    }
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view entry = withoutBlanks(list.substr(0, comma));
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
        if (!entry.empty() && (address ? rangeHolds(entry, *address) : domainHolds(entry, host))) {
            return true;
        }
    }
    return false;
}

ProxyChoice chooseProxy(const ProxySetting &setting, std::string_view host) {
    std::string text;
    std::string_view name;
    if (setting.given) {
        text = *setting.given;
        name = setting.givenName;
    } else if (setting.lookup) {
        if (const auto variable = firstSet(setting.lookup, "all_proxy", "ALL_PROXY")) {
            text = variable->second;
            name = variable->first;
        }
    }
    if (name.empty()) {
        return {};
    }
    // curl leaves out even the proxy of its own --proxy for a host that no_proxy names, and
    // before it reads the proxy's text: one that cannot be used stops nothing there.
    if (setting.lookup) {
        if (const auto noProxy = firstSet(setting.lookup, "no_proxy", "NO_PROXY");
            noProxy && noProxyNames(noProxy->second, host)) {
            return {};
        }
    }
    ProxyAddress proxy = parseProxyText(text, name);
    if (!proxy.problem.empty()) {
        return {std::nullopt, std::move(proxy.problem)};
    }
    return {std::move(proxy), {}};
}

} // namespace exchange
