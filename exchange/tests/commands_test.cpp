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

// `count` addresses of 17 octets, each after the first behind ", ".
std::string addressList(int count) {
    std::string list;
    for (int i = 0; i < count; ++i) {
        list += (i == 0 ? "" : ", ") + std::string("u") + std::to_string(100 + i) + "@example.test";
    }
    return list;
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
        {Field::From, "a\rb", fromProblem},
        {Field::From, "a\nb", fromProblem},
        {Field::From, "a\r\nRCPT TO:<x>", fromProblem},
        {Field::From, std::string("a\0b", 3), fromProblem},
        {Field::From, "\n", fromProblem},
        {Field::To, "b\n", "the recipient field holds a CR, LF or NUL character"},
        {Field::Subject, "\rHi", "the subject field holds a CR, LF or NUL character"},
        {Field::From, std::string(241, 'a') + "@example.test", ""},
        {Field::From, std::string(242, 'a') + "@example.test",
         "the sender field is over 254 octets"},
        // The address checks of envelopeAddress (below) hold for the field as a whole.
        {Field::From, "a\tb@example.test", "the sender field holds a control character"},
        {Field::To, "bob",
         "the recipient address has no \"@\" after its local part (RFC 5321 §4.1.2)"},
        {Field::To, "", "the recipient field is empty"},
        {Field::Subject, "tab\tand \x1b escape", ""},
        {Field::To, std::string(1351, 'b'), "the recipient field is over 254 octets"},
        // A header folds between mailboxes: a list longer than a line is taken.
        {Field::To, addressList(200), ""},
        {Field::Cc, addressList(200), ""},
        {Field::To, std::string(237, 'n') + " <u@example.test>", ""},
        {Field::To, std::string(238, 'n') + " <u@example.test>",
         "the recipient field is over 254 octets"},
        {Field::Subject, std::string(1351, 's'), ""},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(fieldProblem(row.field, row.text), row.problem);
    }
}

// What the envelope takes from the From and To fields, and why it takes nothing.
TEST(Commands, TakeTheAddressOfAnAddressField) {
    struct Case {
        Field field;
        std::string text;
        std::string address;
        std::string problem;
    };
    const std::string control = "field holds a control character";
    const std::string noAt = "address has no \"@\" after its local part (RFC 5321 §4.1.2)";
    const std::string localPart =
        "address's local part is neither a dot-atom nor a quoted string (RFC 5321 §4.1.2)";
    const std::string domain = "address's domain is neither a domain name nor an address "
                               "literal (RFC 5321 §4.1.2)";
    const std::string displayName =
        "field's display name is not a phrase of words and quoted strings (RFC 5322 §3.2.5)";
    const std::string noClose = "field has a \"<\" but does not end with \">\"";
    const std::string noOpen = "field ends with \">\" but has no \"<\" before the address";
    const std::string emptyBrackets = "field has no address between \"<\" and \">\"";
    const Case cases[] = {
        // Taken: an address alone or in angle brackets, after a display name or not.
        {Field::From, "alice@example.test", "alice@example.test", ""},
        {Field::From, "  alice@example.test ", "alice@example.test", ""},
        {Field::From, "<alice@example.test>", "alice@example.test", ""},
        {Field::From, "Alice Example <alice@example.test>", "alice@example.test", ""},
        {Field::To, "Alice B. Example<alice@example.test>", "alice@example.test", ""},
        {Field::To, "\"Example, Alice\" <alice@example.test>", "alice@example.test", ""},
        {Field::To, "\"a <b> \\\" c\" <x@example.test>", "x@example.test", ""},
        {Field::To, "Алиса Пример <alice@example.test>", "alice@example.test", ""},
        {Field::From, "first.last+tag@example.test", "first.last+tag@example.test", ""},
        {Field::From, "!#$%&'*+-/=?^_`{|}~@example.test", "!#$%&'*+-/=?^_`{|}~@example.test", ""},
        {Field::From, "\"john doe\"@example.test", "\"john doe\"@example.test", ""},
        {Field::From, "\"a\\\"b@c\"@example.test", "\"a\\\"b@c\"@example.test", ""},
        {Field::From, "<\"a>b\"@example.test>", "\"a>b\"@example.test", ""},
        {Field::To, "postmaster@localhost", "postmaster@localhost", ""},
        {Field::To, "a@[192.0.2.1]", "a@[192.0.2.1]", ""},
        {Field::To, "a@[IPv6:2001:db8::1]", "a@[IPv6:2001:db8::1]", ""},
        {Field::To, "a@[ipv6:::1]", "a@[ipv6:::1]", ""},
        {Field::To, "a@[IPv6:1:2:3:4:5:6:7:8]", "a@[IPv6:1:2:3:4:5:6:7:8]", ""},
        {Field::To, "a@[IPv6:1:2:3:4:5:6:192.0.2.1]", "a@[IPv6:1:2:3:4:5:6:192.0.2.1]", ""},
        {Field::To, "a@[IPv6:::ffff:192.0.2.1]", "a@[IPv6:::ffff:192.0.2.1]", ""},
        {Field::To, "a@[IPv6:1:2:3::4:5:6]", "a@[IPv6:1:2:3::4:5:6]", ""},
        // The null reverse-path, for a sender only.
        {Field::From, "", "", ""},
        {Field::From, "   ", "", ""},
        {Field::From, "<>", "", ""},
        {Field::To, "", "", "the recipient field is empty"},
        {Field::To, "  ", "", "the recipient field is empty"},
        {Field::To, "<>", "", "the recipient " + emptyBrackets},
        {Field::From, "Alice <>", "", "the sender " + emptyBrackets},
        // ESMTP parameters smuggled onto the MAIL line.
        {Field::From, "a@b.example> RET=HDRS ENVID=x", "", "the sender " + domain},
        {Field::From, "<a@b.example> RET=HDRS", "", "the sender " + noClose},
        {Field::From, "a@b.example>", "", "the sender " + noOpen},
        // Control characters, which would go out as typed.
        {Field::From, "a\tb@example.test", "", "the sender " + control},
        {Field::To, "b@example.test\x1b[2J", "", "the recipient " + control},
        {Field::To, "Bob\x7f <b@example.test>", "", "the recipient " + control},
        {Field::To, "b\xc2\x85@example.test", "", "the recipient " + control},
        {Field::To, std::string("b\0@example.test", 16), "", "the recipient " + control},
        // UTF-8, for SMTPUTF8 (RFC 6531 §3.3); only well-formed.
        {Field::To, "кому@example.org", "кому@example.org", ""},
        {Field::To, "b@пример.рф", "b@пример.рф", ""},
        {Field::To, "Кому <кому@example.org>", "кому@example.org", ""},
        {Field::To, "\"к о\"@example.org", "\"к о\"@example.org", ""},
        {Field::To, "b\xD0@example.org", "", "the recipient address is not well-formed UTF-8"},
        // A label of 32 two-octet letters: 64 octets, one over the limit.
        {Field::To,
         "b@" +
             [] {
                 std::string label;
                 for (int i = 0; i < 32; ++i) {
                     label += "\xD0\x9F";
                 }
                 return label;
             }() +
             ".test",
         "", "the recipient " + domain},
        // Not an RFC 5321 Mailbox.
        {Field::To, "bob", "", "the recipient " + noAt},
        {Field::To, "\"bob\"", "", "the recipient " + noAt},
        {Field::To, "\"bob\"x@example.test", "", "the recipient " + noAt},
        {Field::To, "@example.test", "", "the recipient " + localPart},
        {Field::To, "a..b@example.test", "", "the recipient " + localPart},
        {Field::To, ".a@example.test", "", "the recipient " + localPart},
        {Field::To, "a.@example.test", "", "the recipient " + localPart},
        {Field::To, "a b@example.test", "", "the recipient " + localPart},
        {Field::To, "a(b)@example.test", "", "the recipient " + localPart},
        {Field::To, "a@", "", "the recipient " + domain},
        {Field::To, "a@b@example.test", "", "the recipient " + domain},
        {Field::To, "a@example.test, c@example.test", "", "the recipient " + domain},
        {Field::To, "a@example.test (Alice)", "", "the recipient " + domain},
        {Field::To, "a@-example.test", "", "the recipient " + domain},
        {Field::To, "a@example-.test", "", "the recipient " + domain},
        {Field::To, "a@example..test", "", "the recipient " + domain},
        {Field::To, "a@example.test.", "", "the recipient " + domain},
        {Field::To, "a@exa_mple.test", "", "the recipient " + domain},
        {Field::To, "a@" + std::string(64, 'x') + ".test", "", "the recipient " + domain},
        {Field::To, "a@[256.0.0.1]", "", "the recipient " + domain},
        {Field::To, "a@[1.2.3]", "", "the recipient " + domain},
        {Field::To, "a@[1.2.3.4.5]", "", "the recipient " + domain},
        {Field::To, "a@[1.2.3.04x]", "", "the recipient " + domain},
        {Field::To, "a@[IPv6:1:2:3:4:5:6:7]", "", "the recipient " + domain},
        {Field::To, "a@[IPv6:1:2:3:4:5:6:7:8:9]", "", "the recipient " + domain},
        {Field::To, "a@[IPv6:1::2::3]", "", "the recipient " + domain},
        {Field::To, "a@[IPv6:1:2:3:4::5:6:7]", "", "the recipient " + domain},
        {Field::To, "a@[IPv6:12345::1]", "", "the recipient " + domain},
        {Field::To, "a@[IPv6:192.0.2.1::]", "", "the recipient " + domain},
        {Field::To, "a@[IPv6:fe80::1%eth0]", "", "the recipient " + domain},
        {Field::To, "a@[IPv6:]", "", "the recipient " + domain},
        {Field::To, "a@[example.test]", "", "the recipient " + domain},
        {Field::To, "a@[192.0.2.1", "", "the recipient " + domain},
        // Not a display name and an address in angle brackets.
        {Field::To, "Alice, Bob <a@example.test>", "", "the recipient " + displayName},
        {Field::To, "Alice: <a@example.test>", "", "the recipient " + displayName},
        {Field::To, "a@example.test <a@example.test>", "", "the recipient " + displayName},
        {Field::To, "(Alice) <a@example.test>", "", "the recipient " + displayName},
        {Field::To, "Alice <a@example.test> x", "", "the recipient " + noClose},
        {Field::To, "Alice <Bob> <a@example.test>", "", "the recipient " + localPart},
        {Field::To, "\"Alice <a@example.test>", "",
         "the recipient field has a quoted string without its closing quote"},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.text);
        const EnvelopeAddress read = envelopeAddress(row.field, row.text);
        EXPECT_EQ(read.address, row.address);
        EXPECT_EQ(read.problem, row.problem);
        // The field as a whole is refused for the same reason, unless it is a list.
        if (splitAddressList(row.text).size() > 1) {
            continue;
        }
        EXPECT_EQ(fieldProblem(row.field, row.text),
                  row.text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos
                      ? row.problem
                      : "the " + std::string(row.field == Field::From ? "sender" : "recipient") +
                            " field holds a CR, LF or NUL character");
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
        EXPECT_EQ(offersOf(reply).eightBitMime, row.announced)
            << ::testing::PrintToString(row.lines);
    }
}

// A To, Cc or Bcc field is a list: commas and semicolons separate its addresses, but not
// inside a quoted display name or an address's angle brackets.
TEST(Commands, SplitAnAddressList) {
    struct Case {
        std::string text;
        std::vector<std::string> addresses;
        std::string problem; // of the field as a To field
    };
    const Case cases[] = {
        {"a@example.test", {"a@example.test"}, ""},
        {"a@example.test, c@example.test", {"a@example.test", "c@example.test"}, ""},
        {" a@example.test ;c@example.test;", {"a@example.test", "c@example.test"}, ""},
        {"\"Example, Alice\" <a@example.test>, Bob <b@example.test>",
         {"\"Example, Alice\" <a@example.test>", "Bob <b@example.test>"},
         ""},
        {"\"a;b\"@example.test", {"\"a;b\"@example.test"}, ""},
        {"Alice <a,b@example.test>",
         {"Alice <a,b@example.test>"},
         "the recipient address's local part is neither a dot-atom nor a quoted string "
         "(RFC 5321 \xC2\xA7"
         "4.1.2)"},
        {"a@example.test, bob",
         {"a@example.test", "bob"},
         "the recipient address has no \"@\" after its local part (RFC 5321 \xC2\xA7"
         "4.1.2)"},
        {"a@example.test,\tc@example.test",
         {"a@example.test", "\tc@example.test"},
         "the recipient field holds a control character"},
        {", ;", {}, "the recipient field is empty"},
        {"", {}, "the recipient field is empty"},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(splitAddressList(row.text), row.addresses);
        EXPECT_EQ(fieldProblem(Field::To, row.text), row.problem);
    }
    EXPECT_EQ(fieldProblem(Field::Cc, ""), "");
    EXPECT_EQ(fieldProblem(Field::Bcc, "a@example.test, bob"),
              "the Bcc address has no \"@\" after its local part (RFC 5321 \xC2\xA7"
              "4.1.2)");
}

} // namespace
} // namespace exchange
