#pragma once

// The proxy as the user writes it, in curl's form ("socks5h://user:password@proxy:1080"),
// and where the proxy of an exchange comes from: the front end's own setting or the
// environment's ALL_PROXY.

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

/// The proxy of `given` (a front end's own setting, named `givenName` in a problem) when there
/// is one. Otherwise, unless `ignoreEnvironment`, the environment's all_proxy, or ALL_PROXY
/// when that is unset, as curl reads them: a variable set to an empty text counts as unset.
/// `lookup` reads a variable, nullptr when it is unset (std::getenv).
ProxyChoice chooseProxy(const std::optional<std::string> &given, std::string_view givenName,
                        bool ignoreEnvironment,
                        const std::function<const char *(const char *)> &lookup);

} // namespace exchange
