// Form1 through its handlers: the Send click, the exchange fields, fields read as each
// command is composed, and events that arrive when no exchange waits for them. The dialogue
// with the server itself is in transcript_test.cpp.

#include "exchange/form1.h"
#include "exchange/message.h"
#include "exchange/message_detail.h"
#include "exchange/testing/fakes.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace exchange {
namespace {

using testing::FakeControls;
using testing::FakeSocket;
using testing::FixedEnvironment;

const std::string cyrillic = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";

// The fields of an ordinary exchange with mx.example.test, with this subject and body.
std::map<Field, std::string> fieldsWith(const std::string &subject, const std::string &body) {
    return {{Field::Server, "mx.example.test"},
            {Field::From, "alice@example.test"},
            {Field::To, "bob@example.org"},
            {Field::Subject, subject},
            {Field::Data, body}};
}

struct Rig {
    Rig() { controls.fields = fieldsWith("Hello", "Hi"); }
    void reply(const std::string &data) {
        socket.queue(data);
        form.wsk1_DataArrival(static_cast<long>(data.size()));
    }
    // Clicks, connects and takes the greeting and the EHLO reply.
    void upToMail(const std::string &ehloReply = "250 mx.example.test\r\n") {
        form.cmdSend_Click();
        form.wsk1_Connect();
        reply("220 mx.example.test ESMTP\r\n");
        reply(ehloReply);
    }
    std::string lastSent() const { return socket.sent.empty() ? "" : socket.sent.back(); }

    FakeControls controls;
    FakeSocket socket;
    FixedEnvironment environment;
    Form1 form{controls, socket, environment};
};

TEST(Form1, SendClick) {
    struct Case {
        const char *server;
        const char *connectError;
        std::string log;
        std::vector<std::string> aServer;
        bool connecting;
    };
    const Case cases[] = {
        {"mx.example.test",
         "",
         "Connecting to mx.example.test:25... ",
         {"mx.example.test", "25"},
         true},
        {"mx.example.test:2525",
         "",
         "Connecting to mx.example.test:2525... ",
         {"mx.example.test", "2525"},
         true},
        {"mx.example.test:", "", "Failed! (no port given)", {}, false},
        {"mx:25:26", "", "Failed! (port \"25:26\" is not a number)", {}, false},
        {"[::1]:2525", "", "Connecting to [::1]:2525... ", {"::1", "2525"}, true},
        {"", "", "Failed! (the server text is empty)", {}, false},
        {"[::1", "", "Failed! (the server text has \"[\" without \"]\")", {}, false},
        {"mx:99999", "", "Failed! (port 99999 is out of range (1 to 65535))", {}, false},
        {"mx:2525",
         "the connection was refused",
         "Connecting to mx:2525... Failed! (the connection was refused)",
         {"mx", "2525"},
         false},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.server);
        Rig rig;
        rig.controls.log = "the window's first text";
        rig.controls.fields[Field::Server] = row.server;
        rig.socket.connectError = row.connectError;
        rig.form.lStep = 7;
        rig.form.cmdSend_Click();
        EXPECT_EQ(rig.controls.logClears, 1);
        EXPECT_EQ(rig.controls.log, row.log);
        EXPECT_EQ(rig.form.aServer, row.aServer);
        EXPECT_EQ(rig.form.running(), row.connecting);
        EXPECT_EQ(rig.controls.watchdogEnabled, row.connecting);
        EXPECT_EQ(rig.controls.sendEnabled, !row.connecting);
        EXPECT_EQ(rig.controls.outcomes, row.connecting
                                             ? std::vector<Outcome>{}
                                             : std::vector<Outcome>{Outcome::BadServerText});
        if (row.aServer.empty()) {
            EXPECT_TRUE(rig.socket.connects.empty());
        } else {
            EXPECT_EQ(rig.socket.connects, (std::vector<std::pair<std::string, std::string>>{
                                               {row.aServer[0], row.aServer[1]}}));
        }
        if (row.connecting) {
            EXPECT_EQ(rig.form.lStep, 0);
        }
    }
}

TEST(Form1, ThroughAProxy) {
    const auto choice = [](const char *text) {
        return ProxySetting{std::string(text), "--proxy", {}};
    };
    struct Case {
        const char *proxy;
        const char *noProxy; ///< nullptr: unset
        std::string log;
        const char *proxyHost; ///< Empty: straight to the server.
    };
    const Case cases[] = {
        {"socks5h://alice:pw@proxy.example", nullptr,
         "Connecting to mx.example.test:25 via proxy.example:1080... OK!\r\n", "proxy.example"},
        {"http://[::1]:3128", nullptr, "Connecting to mx.example.test:25 via [::1]:3128... OK!\r\n",
         "::1"},
        {"http://[::1]:3128", "other.example",
         "Connecting to mx.example.test:25 via [::1]:3128... OK!\r\n", "::1"},
        {"http://[::1]:3128", "example.test", "Connecting to mx.example.test:25... OK!\r\n", ""},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.proxy);
        Rig rig;
        ProxySetting setting = choice(row.proxy);
        setting.lookup = [&row](const char *name) {
            return std::string_view(name) == "NO_PROXY" ? row.noProxy : nullptr;
        };
        rig.form.setProxy(setting);
        rig.form.cmdSend_Click();
        rig.form.wsk1_Connect();
        EXPECT_EQ(rig.controls.log, row.log);
        EXPECT_EQ(rig.socket.connects.size(), 1u);
        ASSERT_EQ(rig.socket.proxies.size(), 1u);
        EXPECT_EQ(rig.socket.proxies[0] ? rig.socket.proxies[0]->host : "", row.proxyHost);
    }
    {
        SCOPED_TRACE("the proxy is chosen for the server of each click");
        Rig rig;
        ProxySetting setting = choice("socks5://proxy.example");
        setting.lookup = [](const char *name) {
            return std::string_view(name) == "no_proxy" ? "direct.example" : nullptr;
        };
        rig.form.setProxy(setting);
        rig.form.cmdSend_Click();
        rig.form.wsk1_Error(SocketErrorKind::ConnectionRefused, "refused");
        rig.controls.fields[Field::Server] = "direct.example";
        rig.form.cmdSend_Click();
        EXPECT_EQ(rig.controls.log, "Connecting to direct.example:25... ");
        ASSERT_EQ(rig.socket.proxies.size(), 2u);
        EXPECT_TRUE(rig.socket.proxies[0]);
        EXPECT_FALSE(rig.socket.proxies[1]);
    }
    {
        SCOPED_TRACE("the proxy refuses the login");
        Rig rig;
        rig.form.setProxy(choice("socks5://alice:pw@proxy.example"));
        rig.form.cmdSend_Click();
        rig.form.wsk1_Error(SocketErrorKind::ProxyLoginRefused, "");
        EXPECT_EQ(rig.controls.log, "Connecting to mx.example.test:25 via proxy.example:1080... "
                                    "Failed! (the proxy refused the login)");
        EXPECT_EQ(rig.controls.outcomes, std::vector<Outcome>{Outcome::LoginFailed});
    }
    {
        SCOPED_TRACE("a proxy that cannot be used");
        Rig rig;
        rig.controls.fields[Field::Server] = "submission://alice@mx.example.test";
        rig.form.setProxy(choice("ftp://alice:pw@proxy.example"));
        rig.form.cmdSend_Click();
        EXPECT_EQ(rig.controls.log, "Failed! (--proxy names an unknown scheme \"ftp\" (socks5, "
                                    "socks5h or http))");
        EXPECT_EQ(rig.controls.outcomes, std::vector<Outcome>{Outcome::BadServerText});
        EXPECT_TRUE(rig.socket.connects.empty());
        EXPECT_TRUE(rig.controls.passwordsAsked.empty());
        // Straight to the server again once the proxy is gone.
        rig.form.setProxy({});
        rig.controls.fields[Field::Server] = "mx.example.test";
        rig.form.cmdSend_Click();
        EXPECT_EQ(rig.controls.log, "Connecting to mx.example.test:25... ");
    }
}

TEST(Form1, FieldsFollowTheDialogue) {
    struct Step {
        std::string data;
        std::string sent; // empty: nothing new is sent
        std::int32_t lStep;
        std::string sCode;
    };
    Rig rig;
    rig.form.cmdSend_Click();
    rig.form.wsk1_Connect();
    const Step steps[] = {
        {"22", "", 0, ""},
        {"0 hi\r\n", "EHLO client.example.test\r\n", 0, "220"},
        {"250-mx\r\n250 SIZE 10\r\n", "MAIL FROM: <alice@example.test>\r\n", 1, "250"},
        {"250 Ok\r\n", "RCPT TO: <bob@example.org>\r\n", 2, "250"},
        {"251 Forwarding\r\n", "DATA\r\n", 3, "251"},
        {"354 Go\r\n", "message", 4, "354"},
        {"250 Queued\r\n", "QUIT\r\n", 5, "250"},
        {"221 Bye\r\n", "", 5, "221"},
    };
    std::size_t sent = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.data);
        rig.reply(step.data);
        EXPECT_EQ(rig.form.sReply, step.data);
        EXPECT_EQ(rig.form.lStep, step.lStep);
        EXPECT_EQ(rig.form.sCode, step.sCode);
        if (!step.sent.empty()) {
            ++sent;
            ASSERT_EQ(rig.socket.sent.size(), sent);
            if (step.sent != "message") {
                EXPECT_EQ(rig.lastSent(), step.sent);
            }
        }
        EXPECT_EQ(rig.form.sCommand, rig.lastSent());
    }
    EXPECT_EQ(rig.socket.sent.size(), sent);
    EXPECT_EQ(rig.controls.outcomes, std::vector<Outcome>{Outcome::Complete});
}

TEST(Form1, EditsReachOnlyCommandsComposedAfterThem) {
    Rig rig;
    rig.upToMail();
    EXPECT_EQ(rig.lastSent(), "MAIL FROM: <alice@example.test>\r\n");
    rig.controls.fields[Field::From] = "carol@example.test";
    rig.controls.fields[Field::To] = "dave@example.org";
    rig.reply("250 Ok\r\n");
    EXPECT_EQ(rig.lastSent(), "RCPT TO: <dave@example.org>\r\n");
    rig.controls.fields[Field::Subject] = "Changed";
    rig.controls.fields[Field::Data] = "New body";
    rig.reply("250 Ok\r\n");
    rig.controls.fields[Field::Data] = "Newer body";
    rig.reply("354 Go\r\n");
    rig.controls.fields[Field::Data] = "Too late";
    const std::string &message = rig.lastSent();
    EXPECT_NE(message.find("\r\nFROM: carol@example.test\r\nTO: dave@example.org\r\nSUBJECT: "
                           "Changed\r\n"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("\r\n\r\nNewer body\r\n\r\n.\r\n"), std::string::npos) << message;
}

// What the body reads when its field changes between two asks for its facts.
TEST(FieldBody, TakesTheFieldAgainOnlyWhenItMayHaveChanged) {
    struct Case {
        const char *name;
        FieldChanges changes;
        bool toldOfTheChange;
        bool releasedBetween;
        bool readsTheChange;
    };
    const Case cases[] = {
        {"NotTold", FieldChanges::Unknown, false, false, true},
        {"Told", FieldChanges::Told, true, false, true},
        {"NotToldWhereItWouldBe", FieldChanges::Told, false, false, false},
        {"Released", FieldChanges::Told, false, true, true},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        FakeControls controls;
        FieldBody body(controls, "UTF-8", row.changes);
        controls.fields[Field::Data] = "old";
        EXPECT_EQ(body.facts().size, 3u);
        EXPECT_EQ(body.next(), "old");
        controls.fields[Field::Data] = "changed";
        if (row.toldOfTheChange) {
            body.fieldChanged();
        }
        if (row.releasedBetween) {
            body.release();
        }
        const std::string read = row.readsTheChange ? "changed" : "old";
        // The facts and the text read are always those of one and the same text.
        EXPECT_EQ(body.facts().size, read.size());
        EXPECT_EQ(body.next(), read);
        EXPECT_EQ(body.next(), "");
    }
}

TEST(Form1, EightBitBodyOnlyWhereTheServerTakesIt) {
    struct Case {
        const char *name;
        std::string ehloReply;
        std::string bodyAtMail;
        std::string bodyAtMessage;
        bool declared;
        const char *encoding;
    };
    const std::string announcing = "250-mx.example.test\r\n250-8BITMIME\r\n250 SIZE 10000\r\n";
    const Case cases[] = {
        {"Announced", announcing, cyrillic, cyrillic, true, "8bit"},
        {"NotAnnounced", "250-mx\r\n250 SIZE 10000\r\n", cyrillic, cyrillic, false,
         "quoted-printable"},
        {"AsciiBody", announcing, "Hi", "Hi", false, "7bit"},
        {"BecameEightBitAfterMail", announcing, "Hi", cyrillic, false, "quoted-printable"},
        {"BecameAsciiAfterMail", announcing, cyrillic, "Hi", true, "7bit"},
        {"LongLine", announcing, cyrillic + std::string(999, 'x'), cyrillic + std::string(999, 'x'),
         false, "quoted-printable"},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        Rig rig;
        rig.controls.fields[Field::Data] = row.bodyAtMail;
        rig.upToMail(row.ehloReply);
        EXPECT_EQ(rig.lastSent(), std::string("MAIL FROM: <alice@example.test>") +
                                      (row.declared ? " BODY=8BITMIME" : "") + "\r\n");
        rig.controls.fields[Field::Data] = row.bodyAtMessage;
        rig.reply("250 Ok\r\n");
        rig.reply("250 Ok\r\n");
        rig.reply("354 Go\r\n");
        EXPECT_NE(rig.lastSent().find(std::string("\r\nContent-Transfer-Encoding: ") +
                                      row.encoding + "\r\n"),
                  std::string::npos)
            << rig.lastSent();
    }
}

TEST(Form1, HeloServerGetsNoEightBit) {
    Rig rig;
    rig.controls.fields[Field::Data] = cyrillic;
    rig.upToMail("502 Not implemented\r\n");
    EXPECT_EQ(rig.lastSent(), "HELO client.example.test\r\n");
    rig.reply("250-mx.example.test\r\n250 8BITMIME\r\n");
    EXPECT_EQ(rig.lastSent(), "MAIL FROM: <alice@example.test>\r\n");
}

TEST(Form1, AddressLiteralWhenTheHostNameIsNotQualified) {
    Rig rig;
    rig.environment.host = "client";
    rig.socket.localAddress = "::1";
    rig.upToMail();
    ASSERT_GE(rig.socket.sent.size(), 1u);
    EXPECT_EQ(rig.socket.sent[0], "EHLO [IPv6:::1]\r\n");
    rig.reply("250 Ok\r\n");
    rig.reply("250 Ok\r\n");
    rig.reply("354 Go\r\n");
    EXPECT_NE(rig.lastSent().find("\r\nMessage-ID: <20240102030405.1a2b3c@[IPv6:::1]>\r\n"),
              std::string::npos);
}

TEST(Form1, EachExchangeStartsAfresh) {
    Rig rig;
    rig.upToMail();
    rig.reply("250-half a reply\r\n25");
    rig.form.wsk1_Close();
    ASSERT_FALSE(rig.form.running());
    EXPECT_EQ(rig.controls.outcomes, std::vector<Outcome>{Outcome::TemporaryFailure});

    rig.socket.sent.clear();
    rig.form.cmdSend_Click();
    EXPECT_EQ(rig.form.lStep, 0);
    EXPECT_EQ(rig.controls.log, "Connecting to mx.example.test:25... ");
    rig.form.wsk1_Connect();
    rig.reply("220 again\r\n");
    EXPECT_EQ(rig.socket.sent, std::vector<std::string>{"EHLO client.example.test\r\n"});
}

TEST(Form1, ClickDuringAnExchangeChangesNothing) {
    Rig rig;
    rig.upToMail();
    const std::string log = rig.controls.log;
    rig.form.cmdSend_Click();
    EXPECT_EQ(rig.controls.log, log);
    EXPECT_EQ(rig.socket.connects.size(), 1u);
    EXPECT_EQ(rig.form.lStep, 1);
}

TEST(Form1, SendFailures) {
    {
        SCOPED_TRACE("a command");
        Rig rig;
        rig.form.cmdSend_Click();
        rig.form.wsk1_Connect();
        rig.socket.sendError = true;
        rig.reply("220 hi\r\n");
        EXPECT_EQ(rig.controls.log, "Connecting to mx.example.test:25... OK!\r\n>220 hi\r\n"
                                    "Sending Failed! (the connection is not usable)");
        EXPECT_EQ(rig.controls.outcomes, std::vector<Outcome>{Outcome::TemporaryFailure});
    }
    {
        SCOPED_TRACE("QUIT after a refusal");
        Rig rig;
        rig.upToMail();
        rig.socket.sendError = true;
        rig.reply("550 No\r\n");
        EXPECT_EQ(rig.controls.log.substr(rig.controls.log.rfind(">550")),
                  ">550 No\r\nSending Failed! (the server refused MAIL (550))");
        EXPECT_EQ(rig.controls.outcomes, std::vector<Outcome>{Outcome::PermanentFailure});
    }
    {
        SCOPED_TRACE("QUIT after the message was taken");
        Rig rig;
        rig.upToMail();
        rig.reply("250 Ok\r\n");
        rig.reply("250 Ok\r\n");
        rig.reply("354 Go\r\n");
        rig.socket.sendError = true;
        rig.reply("250 Queued\r\n");
        EXPECT_EQ(rig.controls.log.substr(rig.controls.log.rfind(">250")),
                  ">250 Queued\r\nSending Complete!");
        EXPECT_EQ(rig.controls.outcomes, std::vector<Outcome>{Outcome::Complete});
    }
}

std::string repeat(std::string_view text, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += text;
    }
    return out;
}

// A body read part by part as the message goes out, as from a file, looked at before.
class PartsBody : public BodySource {
public:
    BodyFacts facts() override { return lookedAt; }
    void rewind() override { next_ = 0; }
    std::string_view next() override {
        if (next_ == failAt) {
            throw BodyError(readError);
        }
        return next_ < parts.size() ? std::string_view(parts[next_++]) : std::string_view();
    }
    std::string charset() const override { return charsetName; }

    BodyFacts lookedAt;
    std::string charsetName = "UTF-8";
    std::vector<std::string> parts;
    std::size_t failAt = std::string::npos;
    std::string readError;

private:
    std::size_t next_ = 0;
};

// The body from a source that reads it as it goes out: sent whole when it reads as it was
// looked at; when it cannot be read, ends before its length, or no longer fits the encoding
// chosen from the look, the exchange fails before anything that does not fit goes out, and the
// server, which never saw the end-of-data line, discards what it has. What it grew by since
// the look is not sent.
TEST(Form1, BodyFromASource) {
    struct Case {
        const char *name;
        bool announces8BitMime;
        PartsBody body;
        std::string logEnd;
        Outcome outcome;
    };
    // Parts as read now, and the body as it was looked at.
    const auto body = [](std::vector<std::string> parts, std::string lookedAt,
                         std::size_t failAt = std::string::npos, std::string readError = {}) {
        PartsBody source;
        source.parts = std::move(parts);
        source.lookedAt = bodyFacts(lookedAt);
        source.failAt = failAt;
        source.readError = std::move(readError);
        return source;
    };
    const std::string unreadable = "cannot read body.txt: Input/output error";
    const std::string changed = "the body changed while it was being sent";
    Case cases[] = {
        {"ReadsWell", true, body({"Hel", "lo\r", "\n.x"}, "Hello\r\n.x"),
         "Hello\r\n..x\r\n\r\n.\r\n", Outcome::Complete},
        {"GrewSinceTheLook", false, body({"Hel", "lo\r", "\n.x", "tail"}, "Hello\r\n.x"),
         "Hello\r\n..x\r\n\r\n.\r\n", Outcome::Complete},
        {"ReadErrorBeforeTheFirstPiece", false, body({"a\n", "b\n"}, "a\nb\n", 1, unreadable),
         "354 Go\r\nSending Failed! (" + unreadable + ")", Outcome::BodyUnreadable},
        {"ReadErrorAfterAPiece", false,
         body({repeat("a\n", 20000), "b\n"}, repeat("a\n", 20000) + "b\n", 1, unreadable),
         "\r\na\r\nSending Failed! (" + unreadable + ")", Outcome::BodyUnreadable},
        {"ChangedWhileSent", true,
         body({"a\n", "b" + cyrillic}, "a\nb" + std::string(cyrillic.size(), 'x')),
         "354 Go\r\nSending Failed! (" + changed + ")", Outcome::BodyUnreadable},
        {"EndsBeforeItsLength", false, body({"a\n", "b\n"}, "a\nb\nc\n"),
         "354 Go\r\nSending Failed! (" + changed + ")", Outcome::BodyUnreadable},
        {"EndsAfterAPiece", false, body({repeat("a\n", 20000)}, repeat("a\n", 20001)),
         "\r\na\r\nSending Failed! (" + changed + ")", Outcome::BodyUnreadable},
    };
    for (Case &row : cases) {
        SCOPED_TRACE(row.name);
        Rig rig;
        rig.controls.bodySource = &row.body;
        rig.upToMail(row.announces8BitMime ? "250-mx\r\n250 8BITMIME\r\n" : "250 mx\r\n");
        for (const char *reply :
             {"250 Ok\r\n", "250 Ok\r\n", "354 Go\r\n", "250 Queued\r\n", "221 Bye\r\n"}) {
            if (!rig.form.running()) {
                break;
            }
            rig.reply(reply);
        }
        const std::string &log = rig.controls.log;
        const std::string logEnd =
            row.outcome == Outcome::Complete
                ? row.logEnd + ">250 Queued\r\nQUIT\r\n>221 Bye\r\n" + "Sending Complete!"
                : row.logEnd;
        ASSERT_GE(log.size(), logEnd.size());
        EXPECT_EQ(log.substr(log.size() - logEnd.size()), logEnd) << log;
        EXPECT_EQ(rig.controls.outcomes, std::vector<Outcome>{row.outcome});
        EXPECT_FALSE(rig.socket.open);
        for (const std::string &sent : rig.socket.sent) {
            EXPECT_EQ(sent.find("tail"), std::string::npos);
            if (row.outcome != Outcome::Complete) {
                EXPECT_EQ(sent.find("\r\n.\r\n"), std::string::npos);
                EXPECT_EQ(sent.find(cyrillic), std::string::npos);
            }
        }
    }
}

// The body's charset goes into Content-Type: a Latin-1 body is labelled as what it is.
TEST(Form1, LabelsTheBodyWithItsCharset) {
    PartsBody latin1;
    latin1.parts = {"caf\xE9\n", "na\xEFve"};
    latin1.lookedAt = bodyFacts("caf\xE9\nna\xEFve");
    latin1.charsetName = "ISO-8859-1";
    Rig rig;
    rig.controls.bodySource = &latin1;
    rig.upToMail("250-mx\r\n250 8BITMIME\r\n");
    for (const char *reply : {"250 Ok\r\n", "250 Ok\r\n", "354 Go\r\n", "250 Queued\r\n"}) {
        rig.reply(reply);
    }
    std::string sent;
    for (const std::string &piece : rig.socket.sent) {
        sent += piece;
    }
    EXPECT_NE(sent.find("\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n"
                        "Content-Transfer-Encoding: 8bit\r\n\r\ncaf\xE9\r\nna\xEFve\r\n"),
              std::string::npos)
        << sent;
}

// A server that names the largest message it takes (RFC 1870) gets no MAIL for a larger body:
// the exchange ends with QUIT instead. SIZE 0, or no number, names no limit.
TEST(Form1, BodyOverTheServersSize) {
    struct Case {
        const char *name;
        const char *ehloReply;
        std::string body;
        bool refused;
    };
    const Case cases[] = {
        {"AtTheLimit", "250-mx\r\n250 SIZE 10\r\n", std::string(10, 'x'), false},
        {"OverTheLimit", "250-mx\r\n250 SIZE 10\r\n", std::string(11, 'x'), true},
        {"OverWithEightBit", "250-mx\r\n250-8BITMIME\r\n250 size 3\r\n", cyrillic, true},
        {"NoLimit", "250-mx\r\n250 SIZE 0\r\n", std::string(11, 'x'), false},
        {"NoNumber", "250-mx\r\n250 SIZE\r\n", std::string(11, 'x'), false},
        {"NotANumber", "250-mx\r\n250 SIZE ten\r\n", std::string(11, 'x'), false},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        Rig rig;
        rig.controls.fields[Field::Data] = row.body;
        rig.upToMail(row.ehloReply);
        if (!row.refused) {
            EXPECT_EQ(rig.lastSent().rfind("MAIL FROM:", 0), 0u) << rig.lastSent();
            EXPECT_TRUE(rig.form.running());
            continue;
        }
        EXPECT_EQ(rig.lastSent(), "QUIT\r\n");
        const std::string end = "Sending Failed! (the body is larger than the server takes (" +
                                std::to_string(row.body.size()) + " octets, SIZE " +
                                std::to_string(row.body == cyrillic ? 3 : 10) + "))";
        EXPECT_EQ(rig.controls.log.substr(rig.controls.log.size() - end.size()), end);
        EXPECT_EQ(rig.controls.outcomes, std::vector<Outcome>{Outcome::PermanentFailure});
    }
}

// A long message goes out piece by piece as it is composed; the pieces joined are the text
// composed at once, and the log shows each piece as it was sent.
TEST(Form1, LongMessageGoesOutInPieces) {
    std::string body;
    for (std::size_t line = 0; body.size() < 3 * MessageWriter::defaultPieceSize; ++line) {
        body += (line % 7 == 0 ? "." : "") + std::string(line % 90, 'x') + "\r\n";
    }
    for (const std::size_t failingSend : {std::size_t{0}, std::size_t{5}, std::size_t{6}}) {
        SCOPED_TRACE(failingSend == 0 ? "no send fails" : "send " + std::to_string(failingSend));
        struct FailingSocket : FakeSocket {
            void SendData(const std::string &text) override {
                sendError = ++sends == failAt;
                FakeSocket::SendData(text);
            }
            std::size_t sends = 0;
            std::size_t failAt = 0;
        };
        FakeControls controls;
        controls.fields = fieldsWith("Hello", body);
        FailingSocket socket;
        socket.failAt = failingSend;
        FixedEnvironment environment;
        Form1 form{controls, socket, environment};
        form.cmdSend_Click();
        form.wsk1_Connect();
        for (const char *reply : {"220 mx\r\n", "250 mx\r\n", "250 Ok\r\n", "250 Ok\r\n"}) {
            socket.queue(reply);
            form.wsk1_DataArrival();
        }
        const std::string logBefore = controls.log;
        socket.queue("354 Go\r\n");
        form.wsk1_DataArrival();

        const std::string whole = detail::composeMessage(
            {"alice@example.test", "bob@example.org", "Hello", localDate(environment.moment),
             environment.id + "@client.example.test", false},
            body);
        // EHLO, MAIL, RCPT and DATA came first.
        const std::vector<std::string> pieces(socket.sent.begin() + 4, socket.sent.end());
        std::string joined;
        for (const std::string &piece : pieces) {
            joined += piece;
        }
        const std::string logged = controls.log.substr(logBefore.size() + 9); // ">354 Go" CR LF
        if (failingSend == 0) {
            EXPECT_GT(pieces.size(), 3u);
            EXPECT_EQ(joined, whole);
            EXPECT_EQ(logged, whole);
            EXPECT_EQ(form.sCommand, pieces.back());
            EXPECT_EQ(form.lStep, 4);
            EXPECT_TRUE(form.running());
        } else {
            // The piece that could not be sent is not logged; the exchange ends there.
            ASSERT_EQ(pieces.size(), failingSend - 5);
            EXPECT_EQ(whole.substr(0, joined.size()), joined);
            EXPECT_EQ(logged, joined + "Sending Failed! (the connection is not usable)");
            EXPECT_EQ(controls.outcomes, std::vector<Outcome>{Outcome::TemporaryFailure});
            EXPECT_FALSE(form.running());
        }
    }
}

// With a limit on what may wait in the socket, the message text is composed as the socket
// sends it; whatever comes meanwhile ends the exchange as it would at any other step.
TEST(Form1, MessageTextWaitsForTheSocket) {
    std::string body;
    for (std::size_t line = 0; body.size() < 3 * MessageWriter::defaultPieceSize; ++line) {
        body += (line % 7 == 0 ? "." : "") + std::string(line % 90, 'x') + "\n";
    }
    // Holds what was sent until the test lets the network take it.
    struct SlowSocket : FakeSocket {
        void SendData(const std::string &text) override {
            FakeSocket::SendData(text);
            queuedLength += text.size();
        }
    };
    enum class Meanwhile { Nothing, Reply, Close, Timeout };
    struct Case {
        const char *name;
        Meanwhile meanwhile;
        Outcome outcome;
        std::string lastLog;
    };
    const Case cases[] = {
        {"AllSent", Meanwhile::Nothing, Outcome::Complete, ">221 Bye\r\nSending Complete!"},
        {"ReplyBeforeTheEnd", Meanwhile::Reply, Outcome::ProtocolError,
         ">250 Queued\r\nSending Failed! (a reply arrived before its command was sent)"},
        {"ClosedBeforeTheEnd", Meanwhile::Close, Outcome::TemporaryFailure,
         "Sending Failed! (the server closed the connection)"},
        {"TimedOutBeforeTheEnd", Meanwhile::Timeout, Outcome::TemporaryFailure,
         "Sending Failed! (timed out waiting for the reply to the message text (10 min))"},
    };
    constexpr std::size_t sendAhead = 100 * 1024;
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        FakeControls controls;
        controls.fields = fieldsWith("Hello", body);
        SlowSocket socket;
        FixedEnvironment environment;
        Form1 form{controls, socket, environment};
        form.setSendAhead(sendAhead);
        const auto reply = [&](const char *text) {
            socket.queue(text);
            form.wsk1_DataArrival();
        };
        form.cmdSend_Click();
        form.wsk1_Connect();
        for (const char *text : {"220 mx\r\n", "250 mx\r\n", "250 Ok\r\n", "250 Ok\r\n"}) {
            reply(text);
            socket.queuedLength = 0;
        }
        const std::size_t commands = socket.sent.size();
        const std::size_t logBefore = controls.log.size() + std::string(">354 Go\r\n").size();
        reply("354 Go\r\n");
        EXPECT_EQ(form.lStep, 4);
        EXPECT_EQ(controls.replyTimer, std::chrono::minutes(10));

        const std::string whole = detail::composeMessage(
            {"alice@example.test", "bob@example.org", "Hello", localDate(environment.moment),
             environment.id + "@client.example.test", false},
            body);
        std::string joined;
        std::size_t taken = commands;
        const auto takeSent = [&] {
            for (; taken < socket.sent.size(); ++taken) {
                joined += socket.sent[taken];
            }
        };
        // The pieces of 32, 64 and 128 KiB leave more than 100 KiB waiting.
        takeSent();
        EXPECT_EQ(socket.sent.size(), commands + 3);
        EXPECT_GT(socket.queuedLength, sendAhead);
        form.wsk1_SendProgress();
        EXPECT_EQ(socket.sent.size(), commands + 3) << "sent while too much waits";
        socket.queuedLength = 0;
        controls.replyTimer.reset();
        form.wsk1_SendProgress();
        EXPECT_EQ(controls.replyTimer, std::chrono::minutes(10)) << "progress restarts the wait";
        takeSent();
        EXPECT_EQ(socket.sent.size(), commands + 4);
        EXPECT_EQ(controls.log.substr(logBefore), joined);
        EXPECT_EQ(whole.substr(0, joined.size()), joined);

        switch (row.meanwhile) {
        case Meanwhile::Nothing:
            for (std::size_t round = 0; round < 100 && joined.size() < whole.size(); ++round) {
                socket.queuedLength = 0;
                form.wsk1_SendProgress();
                takeSent();
            }
            EXPECT_EQ(joined, whole);
            EXPECT_EQ(controls.log.substr(logBefore), whole);
            EXPECT_EQ(form.sCommand, socket.sent.back());
            reply("250 Queued\r\n");
            EXPECT_EQ(socket.sent.back(), "QUIT\r\n");
            reply("221 Bye\r\n");
            break;
        case Meanwhile::Reply:
            reply("250 Queued\r\n");
            break;
        case Meanwhile::Close:
            form.wsk1_Close();
            break;
        case Meanwhile::Timeout:
            form.tmrReply_Timer();
            break;
        }
        // Progress after the end sends nothing more.
        const std::size_t sent = socket.sent.size();
        socket.queuedLength = 0;
        form.wsk1_SendProgress();
        EXPECT_EQ(socket.sent.size(), sent);
        EXPECT_EQ(controls.outcomes, std::vector<Outcome>{row.outcome});
        ASSERT_GE(controls.log.size(), row.lastLog.size());
        EXPECT_EQ(controls.log.substr(controls.log.size() - row.lastLog.size()), row.lastLog);
        EXPECT_FALSE(form.running());
    }
}

// No exchange waits for these: before the first click, and after an exchange ended.
TEST(Form1, EventsWithoutAnExchangeAreIgnored) {
    for (const bool afterAnExchange : {false, true}) {
        SCOPED_TRACE(afterAnExchange ? "after an exchange" : "before any");
        Rig rig;
        if (afterAnExchange) {
            rig.form.cmdSend_Click();
            rig.form.tmr1_Timer();
        }
        const std::string log = rig.controls.log;
        const std::size_t outcomes = rig.controls.outcomes.size();
        rig.form.wsk1_Connect();
        rig.socket.queue("220 stray\r\n");
        rig.form.wsk1_DataArrival(11);
        rig.form.tmrReply_Timer();
        rig.form.tmr1_Timer();
        rig.form.wsk1_Error(SocketErrorKind::Network, "reset");
        rig.form.wsk1_Close();
        EXPECT_EQ(rig.controls.log, log);
        EXPECT_EQ(rig.controls.outcomes.size(), outcomes);
        EXPECT_TRUE(rig.socket.sent.empty());
        EXPECT_TRUE(rig.controls.sendEnabled);
        EXPECT_FALSE(rig.controls.watchdogEnabled);
        EXPECT_FALSE(rig.form.running());
    }
}

TEST(Form1, LogAddsNothingOfItsOwn) {
    Rig rig;
    rig.form.tLog("");
    EXPECT_EQ(rig.controls.log, "");
    rig.form.tLog("Failed!");
    rig.form.tLog("OK!\r\n");
    EXPECT_EQ(rig.controls.log, "Failed!OK!\r\n");
}

} // namespace
} // namespace exchange

namespace exchange {
namespace {

// With the message text left out of the log, one line stands for it, counting every octet
// that went out after the 354, the end-of-data line included.
TEST(Form1, MessageTextShownAsItsLength) {
    for (const std::string &body : {std::string("Hi"), std::string(300000, 'x') + "\n.\n"}) {
        Rig rig;
        rig.controls.fields[Field::Data] = body;
        rig.form.setMessageTextShown(false);
        rig.upToMail();
        rig.reply("250 ok\r\n");
        rig.reply("250 ok\r\n");
        rig.reply("354 go\r\n");
        std::size_t octets = 0;
        // EHLO, MAIL, RCPT and DATA come first.
        for (std::size_t i = 4; i < rig.socket.sent.size(); ++i) {
            octets += rig.socket.sent[i].size();
        }
        EXPECT_TRUE(rig.socket.sent.back().ends_with("\r\n.\r\n"));
        rig.reply("250 queued\r\n");
        EXPECT_TRUE(
            rig.controls.log.ends_with(">354 go\r\n<message text: " + std::to_string(octets) +
                                       " octets>\r\n>250 queued\r\nQUIT\r\n"))
            << rig.controls.log.substr(rig.controls.log.size() - 200);
        EXPECT_EQ(rig.controls.log.find("SUBJECT:"), std::string::npos);
    }
}

} // namespace
} // namespace exchange

namespace exchange {
namespace {

// One RCPT for each recipient, To then Cc then Bcc; refusals leave the others standing.
TEST(Form1, SeveralRecipients) {
    struct Case {
        const char *name;
        std::string to, cc, bcc;
        std::vector<std::string> rcptReplies;
        std::vector<std::string> rcpts;
        std::vector<Outcome> outcome;
        std::string logEnd;
        // The TO header's list, where it is not the field as typed.
        std::string toHeader = {};
    };
    const std::string ok = "250 ok\r\n";
    const Case cases[] = {
        {"every one taken",
         "a@x.test, \"B, b\" <b@x.test>",
         "c@x.test",
         "d@x.test",
         {ok, ok, ok, ok},
         {"a@x.test", "b@x.test", "c@x.test", "d@x.test"},
         {Outcome::Complete},
         "Sending Complete!"},
        {"some refused",
         "a@x.test; b@x.test",
         "",
         "c@x.test",
         {"550 no\r\n", ok, "451 later\r\n"},
         {"a@x.test", "b@x.test", "c@x.test"},
         {Outcome::PartlyComplete},
         "Sending Complete! (refused: a@x.test (550), c@x.test (451))",
         "a@x.test, b@x.test"},
        {"none taken, one for now",
         "a@x.test, b@x.test",
         "",
         "",
         {"550 no\r\n", "451 later\r\n"},
         {"a@x.test", "b@x.test"},
         {Outcome::TemporaryFailure},
         "Sending Failed! (the server refused every recipient: a@x.test (550), b@x.test (451))"},
        {"a bad address among them",
         "a@x.test, bob",
         "",
         "",
         {},
         {},
         {Outcome::FieldRefused},
         "Sending Failed! (the recipient address has no \"@\" after its local part (RFC 5321 "
         "\xC2\xA7"
         "4.1.2))"},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        Rig rig;
        rig.controls.fields[Field::To] = row.to;
        rig.controls.fields[Field::Cc] = row.cc;
        rig.controls.fields[Field::Bcc] = row.bcc;
        rig.upToMail();
        rig.reply("250 ok\r\n");
        for (const std::string &reply : row.rcptReplies) {
            rig.reply(reply);
        }
        std::vector<std::string> rcpts;
        for (const std::string &sent : rig.socket.sent) {
            if (sent.rfind("RCPT TO: <", 0) == 0) {
                rcpts.push_back(sent.substr(10, sent.size() - 13));
            }
        }
        EXPECT_EQ(rcpts, row.rcpts);
        EXPECT_EQ(rig.form.lStep,
                  static_cast<std::int32_t>(1 + rcpts.size() +
                                            (row.outcome[0] == Outcome::Complete ||
                                                     row.outcome[0] == Outcome::PartlyComplete
                                                 ? 1
                                                 : 0)));
        if (rig.form.running() && rig.lastSent() == "DATA\r\n") {
            rig.reply("354 go\r\n");
            const std::string header = rig.socket.sent[rig.socket.sent.size() - 1];
            rig.reply("250 queued\r\n");
            rig.reply("221 bye\r\n");
            std::string text;
            for (const std::string &sent : rig.socket.sent) {
                text += sent;
            }
            EXPECT_NE(
                text.find("\r\nTO: " + (row.toHeader.empty() ? row.to : row.toHeader) + "\r\n"),
                std::string::npos);
            EXPECT_EQ(text.find("\r\nCC: " + row.cc + "\r\n") != std::string::npos,
                      !row.cc.empty());
            if (!row.bcc.empty()) {
                EXPECT_EQ(text.substr(text.find("DATA\r\n")).find(row.bcc), std::string::npos)
                    << "a Bcc recipient in the message";
            }
        }
        EXPECT_EQ(rig.controls.outcomes, row.outcome);
        EXPECT_TRUE(rig.controls.log.ends_with(row.logEnd)) << rig.controls.log;
    }
}

} // namespace
} // namespace exchange

namespace exchange {
namespace {

// RFC 6531: UTF-8 addresses go with SMTPUTF8 on MAIL to a server that offers it, and to no
// other server at all.
TEST(Form1, Smtputf8) {
    struct Case {
        std::string from, to;
        std::string ehlo;
        std::string mail; // empty: no MAIL at all
        std::string logEnd;
    };
    const std::string offers = "250-mx.example.test\r\n250 SMTPUTF8\r\n";
    const std::string plain = "250-mx.example.test\r\n250 8BITMIME\r\n";
    const Case cases[] = {
        {"alice@example.test", "bob@example.org", offers, "MAIL FROM: <alice@example.test>\r\n",
         ""},
        {"алиса@пример.рф", "bob@example.org", offers, "MAIL FROM: <алиса@пример.рф> SMTPUTF8\r\n",
         ""},
        {"Alice <alice@example.test>", "Боб <боб@example.org>", offers,
         "MAIL FROM: <alice@example.test> SMTPUTF8\r\n", ""},
        {"alice@example.test", "a@x.test, боб@example.org", plain, "",
         "Sending Failed! (the address боб@example.org needs SMTPUTF8 (RFC 6531), which the "
         "server does not offer)"},
        {"алиса@пример.рф", "bob@example.org", plain, "",
         "Sending Failed! (the address алиса@пример.рф needs SMTPUTF8 (RFC 6531), which the "
         "server does not offer)"},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.from + " " + row.to);
        Rig rig;
        rig.controls.fields[Field::From] = row.from;
        rig.controls.fields[Field::To] = row.to;
        rig.upToMail(row.ehlo);
        if (row.mail.empty()) {
            EXPECT_EQ(rig.lastSent(), "QUIT\r\n");
            EXPECT_TRUE(rig.controls.log.ends_with(row.logEnd)) << rig.controls.log;
            EXPECT_EQ(rig.controls.outcomes, std::vector<Outcome>{Outcome::PermanentFailure});
        } else {
            EXPECT_EQ(rig.lastSent(), row.mail);
        }
    }
}

} // namespace
} // namespace exchange

namespace exchange {
namespace {

// What the end of an exchange says once the message text is under way: a refusal while the
// text still goes out is the server's word on the message, and no reply after the whole text
// went out leaves the message perhaps taken.
TEST(Form1, EndingsDuringTheMessageText) {
    enum class Ending { Reply, Timeout, Close, SocketError };
    struct Case {
        const char *name;
        bool wholeTextSent;
        Ending ending;
        std::string reply;
        Outcome outcome;
        std::string logEnd;
    };
    const Case cases[] = {
        {"refused while the text goes out", false, Ending::Reply, "552 5.3.4 too big\r\n",
         Outcome::PermanentFailure, "Sending Failed! (the server refused the message (552))"},
        {"refused for now while the text goes out", false, Ending::Reply, "452 4.3.1 full\r\n",
         Outcome::TemporaryFailure, "Sending Failed! (the server refused the message (452))"},
        {"a reply of another kind while the text goes out", false, Ending::Reply, "250 ok\r\n",
         Outcome::ProtocolError, "Sending Failed! (a reply arrived before its command was sent)"},
        {"closing while the text goes out", false, Ending::Reply, "421 4.3.2 shutting down\r\n",
         Outcome::TemporaryFailure,
         ">421 4.3.2 shutting down\r\nSending Failed! (the server is closing the connection "
         "(421))"},
        {"no reply while the text goes out", false, Ending::Timeout, "", Outcome::TemporaryFailure,
         "Sending Failed! (timed out waiting for the reply to the message text (10 min))"},
        {"closed while the text goes out", false, Ending::Close, "", Outcome::TemporaryFailure,
         "Sending Failed! (the server closed the connection)"},
        {"no reply after the whole text", true, Ending::Timeout, "", Outcome::MaybeTaken,
         "Sending Failed! (timed out waiting for the reply to the message text (10 min); the "
         "server may have taken the message)"},
        {"closed after the whole text", true, Ending::Close, "", Outcome::MaybeTaken,
         "Sending Failed! (the server closed the connection; the server may have taken the "
         "message)"},
        {"a socket error after the whole text", true, Ending::SocketError, "", Outcome::MaybeTaken,
         "Sending Failed! (network error; the server may have taken the message)"},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        Rig rig;
        rig.controls.fields[Field::Data] = std::string(300000, 'x');
        rig.form.setSendAhead(1);
        rig.socket.queuedLength = 1000;
        rig.upToMail();
        rig.reply("250 ok\r\n");
        rig.reply("250 ok\r\n");
        rig.reply("354 go\r\n");
        if (row.wholeTextSent) {
            rig.socket.queuedLength = 0;
            for (int i = 0; i < 1000 && !rig.lastSent().ends_with("\r\n.\r\n"); ++i) {
                rig.form.wsk1_SendProgress();
            }
            ASSERT_TRUE(rig.lastSent().ends_with("\r\n.\r\n"));
        } else {
            ASSERT_FALSE(rig.lastSent().ends_with("\r\n.\r\n"));
        }
        switch (row.ending) {
        case Ending::Reply:
            rig.reply(row.reply);
            break;
        case Ending::Timeout:
            rig.form.tmrReply_Timer();
            break;
        case Ending::Close:
            rig.form.wsk1_Close();
            break;
        case Ending::SocketError:
            rig.form.wsk1_Error(SocketErrorKind::Network, {});
            break;
        }
        EXPECT_EQ(rig.controls.outcomes, std::vector<Outcome>{row.outcome});
        EXPECT_TRUE(rig.controls.log.ends_with(row.logEnd))
            << rig.controls.log.substr(rig.controls.log.size() - 200);
        EXPECT_FALSE(rig.lastSent().ends_with("\r\n.\r\n") && !row.wholeTextSent);
    }
}

// RFC 5321 §3.8: a 421 may come unasked, right behind another reply; however the two arrive,
// it is logged and ends the exchange as the closing it says. Bytes behind a reply that cannot
// start a 421 end it at once.
// After a refusal the exchange goes on from (HELO after a refused EHLO), what came glued to it
// was sent before the command it would answer: a 421 is the closing, any other a breach, however
// the bytes are split.
TEST(Form1, ClosingUnaskedAfterARefusalItGoesOnFrom) {
    const std::pair<std::string, Outcome> cases[] = {
        {"421 4.3.2 shutting down\r\n", Outcome::TemporaryFailure},
        {"450 early\r\n", Outcome::ProtocolError},
    };
    for (const auto &[glued, outcome] : cases) {
        for (std::size_t cut = 1; cut < 3; ++cut) {
            SCOPED_TRACE(glued + " cut at " + std::to_string(cut));
            Rig rig;
            rig.form.cmdSend_Click();
            rig.form.wsk1_Connect();
            rig.reply("220 mx\r\n");
            rig.reply("550 no EHLO here\r\n" + glued.substr(0, cut));
            rig.reply(glued.substr(cut));
            EXPECT_EQ(rig.controls.outcomes, std::vector<Outcome>{outcome});
        }
    }
}

TEST(Form1, ClosingUnasked) {
    struct Case {
        const char *name;
        // Fed one by one after the greeting and the EHLO reply; empty: the stream has the
        // greeting.
        std::vector<std::string> before;
        std::string stream;
        std::vector<Outcome> outcome;
        std::string logEnd;
    };
    const std::string closing =
        ">421 4.3.2 shutting down\r\nSending Failed! (the server is closing the connection (421))";
    const Case cases[] = {
        {"after the greeting",
         {},
         "220 mx\r\n421 4.3.2 shutting down\r\n",
         {Outcome::TemporaryFailure},
         closing},
        {"after the 354",
         {"250 ok\r\n", "250 ok\r\n"},
         "354 go\r\n421 4.3.2 shutting down\r\n",
         {Outcome::TemporaryFailure},
         closing},
        // A server at its error limit refuses, then closes: the refusal is the outcome.
        {"a refusal of the only recipient, then a closing",
         {"250 ok\r\n"},
         "550 5.1.1 unknown\r\n421 4.7.0 too many errors\r\n",
         {Outcome::PermanentFailure},
         ">550 5.1.1 unknown\r\nQUIT\r\nSending Failed! (the server refused RCPT (550))"},
        {"a refusal of the text, then a closing",
         {"250 ok\r\n", "250 ok\r\n", "354 go\r\n"},
         "554 5.7.1 rejected\r\n421 4.7.0 closing\r\n",
         {Outcome::PermanentFailure},
         ">554 5.7.1 rejected\r\nQUIT\r\nSending Failed! (the server refused the message (554))"},
        {"a reply of another kind after the greeting",
         {},
         "220 mx\r\n425 early\r\n",
         {Outcome::ProtocolError},
         ">220 mx\r\nSending Failed! (a reply arrived before its command was sent)"},
    };
    for (const Case &row : cases) {
        for (std::size_t cut = 0; cut <= row.stream.size() + 1; ++cut) {
            const bool byteByByte = cut > row.stream.size();
            const bool betweenTheReplies = cut == row.stream.find("\r\n") + 2;
            if ((betweenTheReplies || byteByByte) &&
                row.outcome.front() == Outcome::ProtocolError) {
                // Then the second reply answers the command the first one leads to.
                continue;
            }
            SCOPED_TRACE(std::string(row.name) +
                         (byteByByte ? ", byte by byte" : ", cut at " + std::to_string(cut)));
            Rig rig;
            rig.form.cmdSend_Click();
            rig.form.wsk1_Connect();
            if (!row.before.empty()) {
                rig.reply("220 mx\r\n");
                rig.reply("250 mx\r\n");
            }
            for (const std::string &reply : row.before) {
                rig.reply(reply);
            }
            if (byteByByte) {
                for (const char c : row.stream) {
                    rig.reply(std::string(1, c));
                }
            } else {
                for (const std::string &piece :
                     {row.stream.substr(0, cut), row.stream.substr(cut)}) {
                    if (!piece.empty()) {
                        rig.reply(piece);
                    }
                }
            }
            EXPECT_FALSE(rig.form.running());
            EXPECT_EQ(rig.controls.outcomes, row.outcome);
            EXPECT_TRUE(rig.controls.log.ends_with(row.logEnd)) << rig.controls.log;
        }
    }
}

} // namespace
} // namespace exchange
