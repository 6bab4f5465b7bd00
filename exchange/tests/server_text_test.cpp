#include "exchange/server_text.h"

#include <gtest/gtest.h>

namespace exchange {
namespace {

struct ServerTextCase {
    const char *text;
    const char *host;
    const char *port;
    const char *problem;
    const char *user = "";
    TlsMode tls = TlsMode::None;
};

constexpr TlsMode plain = TlsMode::None;
constexpr TlsMode startTls = TlsMode::Required;
constexpr TlsMode onConnect = TlsMode::OnConnect;

const ServerTextCase cases[] = {
    {"mx.example.test", "mx.example.test", "25", ""},
    {"mx.example.test:2525", "mx.example.test", "2525", ""},
    {"mx.example.test:", "", "", "no port given"},
    {"mx.example.test:25:26", "", "", "port \"25:26\" is not a number"},
    {"mx.example.test:0", "", "", "port 0 is out of range (1 to 65535)"},
    {"mx.example.test:65536", "", "", "port 65536 is out of range (1 to 65535)"},
    {"mx.example.test:00025", "mx.example.test", "00025", ""},
    {":2525", "", "2525", ""},
    {"127.0.0.1:2525", "127.0.0.1", "2525", ""},
    {"[::1]:2525", "::1", "2525", ""},
    {"[::1]", "::1", "25", ""},
    {"[::1]:", "", "", "no port given"},
    {"[fe80::1%eth0]:25", "fe80::1%eth0", "25", ""},
    {"[]:25", "", "25", ""},
    {"::1", "::1", "25", ""},
    {"fe80::1%eth0", "fe80::1%eth0", "25", ""},
    {"::ffff:127.0.0.1", "::ffff:127.0.0.1", "25", ""},
    {"abc::1", "abc::1", "25", ""},
    {"mx::1", "", "", "port \":1\" is not a number"},
    {"smtp://mx.example.test", "mx.example.test", "25", "", "", plain},
    {"SMTP://mx.example.test:2525/", "mx.example.test", "2525", "", "", plain},
    {"submission://mx.example.test", "mx.example.test", "587", "", "", startTls},
    {"submission://alice@mx.example.test:2587", "mx.example.test", "2587", "", "alice", startTls},
    {"submission://alice%40example.org@[::1]", "::1", "587", "", "alice@example.org", startTls},
    {"submission://alice@example.org@mx", "mx", "587", "", "alice@example.org", startTls},
    {"submission://%D0%B8%D0%BC%D1%8F@mx", "mx", "587", "", "\xD0\xB8\xD0\xBC\xD1\x8F", startTls},
    {"submissions://mx.example.test", "mx.example.test", "465", "", "", onConnect},
    {"Submissions://bob@127.0.0.1:10465", "127.0.0.1", "10465", "", "bob", onConnect},
    {"submissions://::1", "::1", "465", "", "", onConnect},
    {"imap://mx", "", "",
     "the server text names an unknown scheme \"imap\" (smtp, submission "
     "or submissions)"},
    {"submission://", "", "", "the server text names no host"},
    {"submission://alice@", "", "", "the server text names no host", "alice"},
    {"submission://@mx", "", "", "the user part of the server text is empty"},
    {"submission://a%4@mx", "", "",
     "the user part of the server text has a \"%\" not followed "
     "by two hex digits"},
    {"submission://a%zz@mx", "", "",
     "the user part of the server text has a \"%\" not "
     "followed by two hex digits"},
    {"submission://alice%3Aadmin@mx", "mx", "587", "", "alice:admin", startTls},
    {"submission://alice:s3cret@mx", "", "",
     "the user part of the server text holds a password after \":\": give the password "
     "apart, and write a \":\" in a user name as %3A"},
    {"submission://alice@example.org:s3cret@mx:2587", "", "",
     "the user part of the server text holds a password after \":\": give the password "
     "apart, and write a \":\" in a user name as %3A"},
    {"submission://a%0Ab@mx", "", "",
     "the user part of the server text holds a control "
     "character"},
    {"submission://mx/inbox", "", "", "the server text has a path after the server"},
    {"submission://a@[::1", "", "", "the server text has \"[\" without \"]\""},
    {"", "", "", "the server text is empty"},
    {"[::1", "", "", "the server text has \"[\" without \"]\""},
    {"[::1]2525", "", "", "the server text has more than a port after \"]\""},
};

TEST(ServerText, SplitsHostAndPort) {
    for (const ServerTextCase &row : cases) {
        SCOPED_TRACE(row.text);
        const ServerAddress server = parseServerText(row.text);
        EXPECT_EQ(server.host, row.host);
        EXPECT_EQ(server.port, row.port);
        EXPECT_EQ(server.problem, row.problem);
        if (server.problem.empty()) {
            EXPECT_EQ(server.user, row.user);
            EXPECT_EQ(server.tls, row.tls);
        }
    }
}

} // namespace
} // namespace exchange
