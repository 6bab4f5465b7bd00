#include "exchange/proxy_text.h"

#include <gtest/gtest.h>

#include <map>

namespace exchange {
namespace {

constexpr ProxyKind socks5 = ProxyKind::Socks5;
constexpr ProxyKind socks5h = ProxyKind::Socks5Hostname;
constexpr ProxyKind http = ProxyKind::HttpConnect;

struct ProxyTextCase {
    std::string text;
    const char *problem;
    ProxyKind kind = http;
    const char *host = "";
    std::uint16_t port = 1080;
    const char *user = "";
    const char *password = "";
};

const std::string longLogin(256, 'a');

const ProxyTextCase cases[] = {
    {"socks5://proxy.example:1081", "", socks5, "proxy.example", 1081},
    {"socks5h://proxy.example", "", socks5h, "proxy.example"},
    {"SOCKS5H://[::1]:9050", "", socks5h, "::1", 9050},
    {"http://127.0.0.1:3128/", "", http, "127.0.0.1", 3128},
    {"proxy_1.example:3128", "", http, "proxy_1.example", 3128},
    {"http://alice:s%40cr%3At%25@proxy:8080", "", http, "proxy", 8080, "alice", "s@cr:t%"},
    {"socks5://me@example.org:pw@proxy", "", socks5, "proxy", 1080, "me@example.org", "pw"},
    {"socks5://alice@proxy", "", socks5, "proxy", 1080, "alice", ""},
    {"http://alice:@proxy", "", http, "proxy", 1080, "alice", ""},
    {"socks5://a%3Ab:pass word@proxy", "", socks5, "proxy", 1080, "a:b", "pass word"},
    {"http://" + longLogin + "@proxy", "", http, "proxy", 1080, longLogin.c_str()},
    {"socks5://proxy:00080", "", socks5, "proxy", 80},
    {"", "P is empty"},
    {"socks4://proxy", "P names an unknown scheme \"socks4\" (socks5, socks5h or http)"},
    {"https://proxy", "P names an unknown scheme \"https\" (socks5, socks5h or http)"},
    {"user:pa://ss@proxy", "P has a \"://\" after no scheme"},
    {"socks5://", "P names no host"},
    {"socks5://:1080", "P names no host"},
    {"socks5://alice:pw@", "P names no host"},
    {"socks5://pro xy", "P names a host that is neither a host name nor an address"},
    {"socks5://pr%6Fxy", "P names a host that is neither a host name nor an address"},
    {"socks5://[::1", "P has \"[\" without \"]\""},
    {"socks5://[::1]x", "P has more than a port after \"]\""},
    {"socks5://[proxy]:1080", "P has no IPv6 address in its \"[]\""},
    {"socks5://proxy:", "P has no port after \":\""},
    {"socks5://proxy:10x", "P has a port that is not a number"},
    {"socks5://fe80::1", "P has a port that is not a number"},
    {"socks5://proxy:0", "P has a port out of range (1 to 65535)"},
    {"socks5://proxy:65536", "P has a port out of range (1 to 65535)"},
    {"socks5://proxy:99999999999999999999", "P has a port out of range (1 to 65535)"},
    {"socks5://proxy/path", "P has more than a proxy: a path, a query or a fragment"},
    {"socks5://proxy//", "P has more than a proxy: a path, a query or a fragment"},
    {"http://proxy?x", "P has more than a proxy: a path, a query or a fragment"},
    {"socks5://@proxy", "P has a login without a user name"},
    {"socks5://:secret@proxy", "P has a login without a user name"},
    {"socks5://a%4@proxy", "P has a \"%\" not followed by two hex digits in its login"},
    {"socks5://alice:p%zz@proxy", "P has a \"%\" not followed by two hex digits in its login"},
    {"socks5://alice:p%0Aw@proxy", "P has a login with a character that is not printable ASCII"},
    {"socks5://alice:%C3%A9@proxy", "P has a login with a character that is not printable ASCII"},
    {"http://a%3Ab:pw@proxy",
     "P has a user name with a \":\", which an HTTP proxy's login cannot carry"},
    {"socks5://" + longLogin + ":pw@proxy",
     "P has a user name or password longer than SOCKS5 allows (255 octets)"},
    {"socks5h://alice:" + longLogin + "@proxy",
     "P has a user name or password longer than SOCKS5 allows (255 octets)"},
};

TEST(ProxyText, ReadsCurlsForm) {
    for (const ProxyTextCase &row : cases) {
        SCOPED_TRACE(row.text);
        const ProxyAddress proxy = parseProxyText(row.text, "P");
        EXPECT_EQ(proxy.problem, row.problem);
        if (proxy.problem.empty()) {
            EXPECT_EQ(proxy.kind, row.kind);
            EXPECT_EQ(proxy.host, row.host);
            EXPECT_EQ(proxy.port, row.port);
            EXPECT_EQ(proxy.user, row.user);
            EXPECT_EQ(proxy.password, row.password);
        } else {
            // A text that cannot be used keeps nothing of its login, nor shows it.
            EXPECT_EQ(proxy.user, "");
            EXPECT_EQ(proxy.password, "");
            EXPECT_EQ(proxy.problem.find("pw"), std::string::npos);
            EXPECT_EQ(proxy.problem.find("secret"), std::string::npos);
            EXPECT_EQ(proxy.problem.find("ss@"), std::string::npos);
        }
    }
}

TEST(ProxyText, ShowsHostAndPortOnly) {
    EXPECT_EQ(proxyShown(parseProxyText("socks5://alice:pw@proxy.example", "P")),
              "proxy.example:1080");
    EXPECT_EQ(proxyShown(parseProxyText("http://alice:pw@[::1]:3128", "P")), "[::1]:3128");
}

struct NoProxyCase {
    const char *list;
    const char *host;
    bool names;
};

// As curl 7.88 reads no_proxy, and as its manual has it where the two part: IPv6 addresses
// are compared as addresses, and in ranges (7.88 compares their texts); an entry is what
// stands between commas (7.88 splits at blanks too). Beyond both, an IPv6 entry may stand in
// brackets as in a URL, and bits that are not a number name nothing (7.88 compares the whole
// address).
const NoProxyCase noProxyCases[] = {
    {"*", "mx.example.org", true},
    {"*", "::1", true},
    {"*", "", false},
    {" *", "mx.example.org", false},
    {"*,example.org", "mx.example.com", false},
    {"*.example.org", "mx.example.org", false},
    {"", "mx.example.org", false},
    {"example.org", "example.org", true},
    {"example.org", "mx.example.org", true},
    {"example.org", "a.mx.example.org", true},
    {"example.org", "badexample.org", false},
    {"example.org", "example.org.uk", false},
    {"mx.example.org", "example.org", false},
    {".example.org", "example.org", true},
    {".example.org", "mx.example.org", true},
    {"example.org.", "mx.example.org", true},
    {"example.org", "mx.example.org.", true},
    {"org", "mx.example.org", true},
    {".", "mx.example.org", false},
    {"EXAMPLE.org", "Mx.Example.ORG", true},
    {"other.example,example.org", "mx.example.org", true},
    {" other.example , example.org ", "mx.example.org", true},
    {"\texample.org\t", "mx.example.org", true},
    {",,example.org,,", "mx.example.org", true},
    {"other.example example.org", "mx.example.org", false},
    {"example.org:25", "example.org", false},
    {"127.0.0.1", "127.0.0.1", true},
    {"127.0.0.1", "127.0.0.2", false},
    {"127.0.0.1", "localhost", false},
    {"localhost", "127.0.0.1", false},
    {"0.0.1", "127.0.0.1", false},
    {"127.1", "127.0.0.1", false},
    {"127.0.0.0/8", "127.200.3.4", true},
    {"127.0.0.0/8", "128.0.0.1", false},
    {"192.168.0.0/16", "192.168.255.1", true},
    {"192.168.0.0/16", "192.169.0.1", false},
    {"127.0.0.2/31", "127.0.0.3", true},
    {"127.0.0.2/31", "127.0.0.4", false},
    {"10.0.0.0/33", "10.0.0.0", false},
    {"10.0.0.0/x", "10.0.0.0", false},
    {"10.0.0.0/", "10.0.0.0", false},
    {"0.0.0.0/0", "10.0.0.1", false},
    {"10.0.0.1/0", "10.0.0.1", true},
    {"::1", "::1", true},
    {"0:0::1", "::1", true},
    {"[::1]", "::1", true},
    {"::1/128", "::1", true},
    {"[::1]/128", "::1", true},
    {"::2", "::1", false},
    {"fe80::/10", "fe80::1", true},
    {"fe80::/10", "fec0::1", false},
    {"fe80::/10", "fe80::1%eth0", true},
    {"2001:db8::/32", "2001:db8:ffff::25", true},
    {"2001:db8::/129", "2001:db8::", false},
    {"127.0.0.1", "::ffff:127.0.0.1", false},
    {"::ffff:127.0.0.1", "127.0.0.1", false},
    {"[127.0.0.1]", "127.0.0.1", false},
    {"example.org,::1", "::1", true},
};

TEST(ProxyText, NoProxyNamesTheHost) {
    for (const NoProxyCase &row : noProxyCases) {
        SCOPED_TRACE(std::string("\"") + row.list + "\" " + row.host);
        EXPECT_EQ(noProxyNames(row.list, row.host), row.names);
    }
}

struct ChoiceCase {
    const char *name;
    std::optional<std::string> given;
    bool ignoreEnvironment;
    std::map<std::string, std::string> environment;
    const char *host; ///< Empty: no proxy.
    const char *problem;
    const char *server = "mx.example.test";
};

const ChoiceCase choices[] = {
    {"nothing set", std::nullopt, false, {}, "", ""},
    {"all_proxy", std::nullopt, false, {{"all_proxy", "socks5://lower"}}, "lower", ""},
    {"ALL_PROXY", std::nullopt, false, {{"ALL_PROXY", "socks5://upper"}}, "upper", ""},
    {"all_proxy before ALL_PROXY",
     std::nullopt,
     false,
     {{"all_proxy", "socks5://lower"}, {"ALL_PROXY", "socks5://upper"}},
     "lower",
     ""},
    {"an empty all_proxy counts as unset",
     std::nullopt,
     false,
     {{"all_proxy", ""}, {"ALL_PROXY", "socks5://upper"}},
     "upper",
     ""},
    {"an empty ALL_PROXY", std::nullopt, false, {{"ALL_PROXY", ""}}, "", ""},
    {"the setting before the environment",
     "socks5://given",
     false,
     {{"all_proxy", "socks5://lower"}},
     "given",
     ""},
    {"the environment ignored", std::nullopt, true, {{"ALL_PROXY", "socks5://upper"}}, "", ""},
    {"an environment that cannot be used, ignored",
     std::nullopt,
     true,
     {{"ALL_PROXY", "ftp://upper"}},
     "",
     ""},
    {"the setting, with the environment ignored", "socks5://given", true, {}, "given", ""},
    {"ALL_PROXY that cannot be used",
     std::nullopt,
     false,
     {{"ALL_PROXY", "ftp://upper"}},
     "",
     "ALL_PROXY names an unknown scheme \"ftp\" (socks5, socks5h or http)"},
    {"all_proxy that cannot be used",
     std::nullopt,
     false,
     {{"all_proxy", "socks5://"}, {"ALL_PROXY", "socks5://upper"}},
     "",
     "all_proxy names no host"},
    {"a setting that cannot be used", "socks5://", false, {}, "", "the proxy names no host"},
    {"no_proxy names the server",
     std::nullopt,
     false,
     {{"ALL_PROXY", "socks5://upper"}, {"no_proxy", "example.test"}},
     "",
     ""},
    {"NO_PROXY names the server",
     std::nullopt,
     false,
     {{"ALL_PROXY", "socks5://upper"}, {"NO_PROXY", "mx.example.test"}},
     "",
     ""},
    {"NO_PROXY names another server",
     std::nullopt,
     false,
     {{"ALL_PROXY", "socks5://upper"}, {"NO_PROXY", "other.example"}},
     "upper",
     ""},
    {"no_proxy before NO_PROXY",
     std::nullopt,
     false,
     {{"ALL_PROXY", "socks5://upper"}, {"no_proxy", "other.example"}, {"NO_PROXY", "*"}},
     "upper",
     ""},
    {"an empty no_proxy counts as unset",
     std::nullopt,
     false,
     {{"ALL_PROXY", "socks5://upper"}, {"no_proxy", ""}, {"NO_PROXY", "*"}},
     "",
     ""},
    {"NO_PROXY before the setting", "socks5://given", false, {{"NO_PROXY", "*"}}, "", ""},
    {"NO_PROXY before a proxy that cannot be used",
     std::nullopt,
     false,
     {{"ALL_PROXY", "ftp://upper"}, {"NO_PROXY", "mx.example.test"}},
     "",
     ""},
    {"NO_PROXY ignored with the environment",
     "socks5://given",
     true,
     {{"NO_PROXY", "*"}},
     "given",
     ""},
    {"NO_PROXY names an IPv6 server",
     std::nullopt,
     false,
     {{"ALL_PROXY", "socks5://upper"}, {"NO_PROXY", "::1"}},
     "",
     "",
     "::1"},
};

TEST(ProxyText, ChoosesAsCurlReadsTheEnvironment) {
    for (const ChoiceCase &row : choices) {
        SCOPED_TRACE(row.name);
        ProxySetting setting{row.given, "the proxy", {}};
        if (!row.ignoreEnvironment) {
            setting.lookup = [&row](const char *name) {
                const auto found = row.environment.find(name);
                return found == row.environment.end() ? nullptr : found->second.c_str();
            };
        }
        const ProxyChoice choice = chooseProxy(setting, row.server);
        EXPECT_EQ(choice.problem, row.problem);
        EXPECT_EQ(choice.proxy ? choice.proxy->host : "", row.host);
    }
}

} // namespace
} // namespace exchange
