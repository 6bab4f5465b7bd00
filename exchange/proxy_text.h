#pragma once

// The proxy as the user writes it, in curl's form ("socks5h://user:password@proxy:1080"),
// and where the proxy of an exchange comes from: the front end's own setting or the
// environment's ALL_PROXY, unless the environment's NO_PROXY names the server.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace exchange {

/// How the proxy carries the connection, and who resolves the server's name.
enum class ProxyKind {
    Socks5,         ///< SOCKS5 (RFC 1928); the server's name is resolved here.
    Socks5Hostname, ///< SOCKS5; the proxy resolves the server's name.
    HttpConnect,    ///< An HTTP proxy's CONNECT tunnel (RFC 9110 §9.3.6); the proxy resolves.
};

struct ProxyAddress {
    ProxyKind kind = ProxyKind::HttpConnect;
    /// An IPv6 address without its brackets.
    std::string host;
    std::uint16_t port = 1080;
    /// The login, percent-decoded; nobody logs in when the user is empty.
    std::string user;
    std::string password;
    /// Why the text cannot name a proxy; empty when it can. It never quotes the login.
    std::string problem;
};

/// Reads a proxy URL as curl does: "socks5://", "socks5h://" or "http://" (without regard to
/// case; no scheme at all is "http://"), then "[user[:password]@]host[:port]", where the login
/// is percent-encoded, the host is a name, an IPv4 address or an IPv6 address in brackets, and
/// the port is 1080 unless given. A single "/" may end it. `name` says what holds the text in
/// a problem's wording ("--proxy names no host").
ProxyAddress parseProxyText(std::string_view text, std::string_view name);

/// The proxy as the log names it, "host:port" with an IPv6 address in brackets; never its
/// login.
std::string proxyShown(const ProxyAddress &proxy);

/// The way an exchange goes to the server.
struct ProxyChoice {
    /// The proxy to go through; none: straight to the server.
    std::optional<ProxyAddress> proxy;
    /// Why the proxy that was asked for cannot be used; empty when it can. An exchange then
    /// does not connect at all, rather than go without it.
    std::string problem;
};

/// Where the proxy of an exchange comes from.
struct ProxySetting {
    /// A front end's own proxy text, which goes before the environment's; `givenName` names
    /// it in a problem.
    std::optional<std::string> given;
    std::string givenName;
    /// Reads a variable of the environment, nullptr when it is unset (std::getenv); without
    /// it the environment is not read at all.
    std::function<const char *(const char *)> lookup;
};

/// Whether the no_proxy list names `host` (a name, or an address without brackets), which
/// then goes without a proxy, as curl's manual reads the list: "*" alone names every host;
/// otherwise each entry between its commas does, blanks around it ignored. A name entry names
/// that host and the hosts under it ("example.org" and ".example.org" both name example.org
/// and mx.example.org, not badexample.org), without regard to case. An address entry names
/// that address, and with "/bits" every address that begins with those bits
/// ("192.168.0.0/16", "fe80::/10"); an IPv6 entry may stand in brackets. A name is never
/// compared with an address.
bool noProxyNames(std::string_view list, std::string_view host);

/// The way to `host`: the proxy of `setting.given` when there is one. Otherwise, with a
/// lookup, the environment's all_proxy, or ALL_PROXY when that is unset. Either is left out,
/// as curl leaves it out, when the environment's no_proxy, or NO_PROXY when that is unset,
/// names the host (noProxyNames). A variable set to an empty text counts as unset.
ProxyChoice chooseProxy(const ProxySetting &setting, std::string_view host);

} // namespace exchange
