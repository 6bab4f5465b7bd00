#include "exchange/commands.h"

#include <gtest/gtest.h>

#include <string>

namespace exchange {
namespace {

TEST(Commands, AsTheyGoOnTheWire) {
    const std::pair<std::string, std::string> cases[] = {
        {ehloCommand("client.example.test"), "EHLO client.example.test\r\n"},
        {heloCommand("[127.0.0.1]"), "HELO [127.0.0.1]\r\n"},
        {mailCommand("alice@example.test", false), "MAIL FROM: <alice@example.test>\r\n"},
        {mailCommand("alice@example.test", true),
         "MAIL FROM: <alice@example.test> BODY=8BITMIME\r\n"},
        {mailCommand("", false), "MAIL FROM: <>\r\n"},
        {rcptCommand("bob@example.org"), "RCPT TO: <bob@example.org>\r\n"},
        {dataCommand(), "DATA\r\n"},
        {quitCommand(), "QUIT\r\n"},
    };
    for (const auto &[composed, expected] : cases) {
        EXPECT_EQ(composed, expected);
    }
}

TEST(Commands, RefuseFieldsThatWouldBreakTheirLine) {
    struct Case {
        Field field;
        std::string text;
        std::string problem;
    };
    const std::string fromProblem = "the sender field holds a CR, LF or NUL character";
    const Case cases[] = {
        {Field::From, "alice@example.test", ""},
        {Field::From, "", ""},
        {Field::From, "\xD0\xB0@example.test", ""},
        {Field::From, "a\tb", ""},
        {Field::From, "a\rb", fromProblem},
        {Field::From, "a\nb", fromProblem},
        {Field::From, "a\r\nRCPT TO:<x>", fromProblem},
        {Field::From, std::string("a\0b", 3), fromProblem},
        {Field::From, "\n", fromProblem},
        {Field::To, "b\n", "the recipient field holds a CR, LF or NUL character"},
        {Field::Subject, "\rHi", "the subject field holds a CR, LF or NUL character"},
        {Field::From, std::string(254, 'a'), ""},
        {Field::From, std::string(255, 'a'), "the sender field is over 254 octets"},
        {Field::To, std::string(1351, 'b'), "the recipient field is over 254 octets"},
        {Field::Subject, std::string(1351, 's'), ""},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(fieldProblem(row.field, row.text), row.problem);
    }
}

TEST(Commands, EhloDomain) {
    struct Case {
        const char *host;
        const char *local;
        const char *domain;
    };
    const Case cases[] = {
        {"client.example.test", "127.0.0.1", "client.example.test"},
        {"mail-1.Example.ORG", "::1", "mail-1.Example.ORG"},
        {"client", "127.0.0.1", "[127.0.0.1]"},
        {"localhost", "::1", "[IPv6:::1]"},
        {"", "192.0.2.7", "[192.0.2.7]"},
        {"client", "fe80::1%eth0", "[IPv6:fe80::1]"},
        {"client", "::ffff:127.0.0.1", "[IPv6:::ffff:127.0.0.1]"},
        {"client.", "127.0.0.1", "[127.0.0.1]"},
        {".example.test", "127.0.0.1", "[127.0.0.1]"},
        {"client..test", "127.0.0.1", "[127.0.0.1]"},
        {"-client.example.test", "127.0.0.1", "[127.0.0.1]"},
        {"client_1.example.test", "127.0.0.1", "[127.0.0.1]"},
        {"192.0.2.7", "127.0.0.1", "[127.0.0.1]"},
        {"client.example.test", "", "client.example.test"},
        {"client", "", "client"},
        {"", "", "localhost"},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(std::string(row.host) + " at " + row.local);
        EXPECT_EQ(ehloDomain(row.host, row.local), row.domain);
    }
}

TEST(Commands, FindsEightBitMimeInTheEhloReply) {
    struct Case {
        std::vector<std::string> lines;
        bool announced;
    };
    const Case cases[] = {
        {{"mx.example.test", "SIZE 100", "8BITMIME", "HELP"}, true},
        {{"mx.example.test", "8bitmime"}, true},
        {{"mx.example.test", "8BITMIME extra"}, true},
        {{"mx.example.test", "SIZE 100"}, false},
        {{"mx.example.test 8BITMIME"}, false},
        {{"mx.example.test", "X8BITMIME"}, false},
        {{"mx.example.test", "8BITMIMEX"}, false},
    };
    for (const Case &row : cases) {
        Reply reply;
        reply.code = 250;
        reply.lines = row.lines;
        EXPECT_EQ(announces8BitMime(reply), row.announced) << ::testing::PrintToString(row.lines);
    }
}

} // namespace
} // namespace exchange
