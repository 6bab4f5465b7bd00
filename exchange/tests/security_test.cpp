// TLS and logins through Form1's handlers: when STARTTLS goes out and what follows it, TLS on
// connect, the login's mechanism and lines, and what the log shows of them.

#include "exchange/commands.h"
#include "exchange/form1.h"
#include "exchange/testing/fakes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace exchange {
namespace {

using testing::FakeControls;
using testing::FakeSocket;
using testing::FixedEnvironment;
using testing::ScriptedLogin;

const std::string secret = "s3cret-Pa55";
const TlsSession session{"TLSv1.3", "TLS_AES_256_GCM_SHA384", "CN=mx.example.test", true};

// What the server does next: a reply, the end of the handshake, or the connection.
const std::string encrypted = "<encrypted>";
const std::string connected = "<connected>";

struct Rig {
    explicit Rig(const std::string &server) {
        controls.fields = {{Field::Server, server},
                           {Field::From, "alice@example.test"},
                           {Field::To, "bob@example.org"},
                           {Field::Subject, "Hello"},
                           {Field::Data, "Hi"}};
        controls.givenPassword = secret;
    }
    // Clicks Send and plays the server's part.
    void run(const std::vector<std::string> &script) {
        form.cmdSend_Click();
        for (const std::string &turn : script) {
            if (!form.running()) {
                return;
            }
            if (turn == connected) {
                form.wsk1_Connect();
            } else if (turn == encrypted) {
                form.wsk1_Encrypted(session);
            } else {
                socket.queue(turn);
                form.wsk1_DataArrival(static_cast<long>(turn.size()));
            }
        }
    }
    // Each command sent, by its first word; the message text as "<text>".
    std::vector<std::string> verbs() const {
        std::vector<std::string> seen;
        for (const std::string &text : socket.sent) {
            const std::size_t blank = text.find_first_of(" \r");
            const std::string verb = text.substr(0, blank);
            const bool command = verb == "EHLO" || verb == "HELO" || verb == "STARTTLS" ||
                                 verb == "AUTH" || verb == "MAIL" || verb == "RCPT" ||
                                 verb == "DATA" || verb == "QUIT";
            seen.push_back(command                              ? verb
                           : text.rfind("response-to-", 0) == 0 ? "<response>"
                           : text == "*\r\n"                    ? "*"
                                                                : "<text>");
        }
        return seen;
    }

    FakeControls controls;
    FakeSocket socket;
    FixedEnvironment environment;
    ScriptedLogin login;
    Form1 form{controls, socket, environment, {}, &login};
};

const std::string greeting = "220 mx.example.test ESMTP\r\n";
const std::string ehloTls = "250-mx.example.test\r\n250-8BITMIME\r\n250 STARTTLS\r\n";
const std::string ehloPlain = "250-mx.example.test\r\n250 8BITMIME\r\n";
const std::string go = "220 2.0.0 Ready to start TLS\r\n";
const std::vector<std::string> rest = {"250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n",
                                       "221 bye\r\n"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct TlsCase {
    const char *name;
    std::string server;
    std::optional<TlsMode> mode; // what the front end asks, over the server text
    std::vector<std::string> script;
    std::vector<std::string> verbs;
    int startTlsCalls;
    Outcome outcome;
    std::string logEnd;
};

TEST(Security, StartTls) {
    const std::vector<std::string> mailToQuit = {"MAIL", "RCPT", "DATA", "<text>", "QUIT"};
    const TlsCase cases[] = {
        {"required and offered",
         "submission://mx.example.test",
         {},
         std::vector<std::string>{connected, greeting, ehloTls, go, encrypted, ehloPlain} + rest,
         std::vector<std::string>{"EHLO", "STARTTLS", "EHLO"} + mailToQuit,
         1,
         Outcome::Complete,
         "Sending Complete!"},
        {"asked for on a plain server text", "mx.example.test", TlsMode::Required,
         std::vector<std::string>{connected, greeting, ehloTls, go, encrypted, ehloPlain} + rest,
         std::vector<std::string>{"EHLO", "STARTTLS", "EHLO"} + mailToQuit, 1, Outcome::Complete,
         "Sending Complete!"},
        {"required, not offered",
         "submission://mx.example.test",
         {},
         {connected, greeting, ehloPlain},
         {"EHLO", "QUIT"},
         0,
         Outcome::PermanentFailure,
         "Sending Failed! (the server does not offer STARTTLS)"},
        {"required, EHLO refused: HELO offers nothing",
         "submission://mx",
         {},
         {connected, greeting, "502 no\r\n", "250 mx\r\n"},
         {"EHLO", "HELO", "QUIT"},
         0,
         Outcome::PermanentFailure,
         "Sending Failed! (the server does not offer STARTTLS)"},
        {"required, refused for now",
         "submission://mx",
         {},
         {connected, greeting, ehloTls, "454 4.7.0 TLS not available\r\n"},
         {"EHLO", "STARTTLS", "QUIT"},
         0,
         Outcome::TemporaryFailure,
         "Sending Failed! (the server refused STARTTLS (454))"},
        {"required, refused",
         "submission://mx",
         {},
         {connected, greeting, ehloTls, "554 no\r\n"},
         {"EHLO", "STARTTLS", "QUIT"},
         0,
         Outcome::PermanentFailure,
         "Sending Failed! (the server refused STARTTLS (554))"},
        {"optional, offered", "mx", TlsMode::Optional,
         std::vector<std::string>{connected, greeting, ehloTls, go, encrypted, ehloPlain} + rest,
         std::vector<std::string>{"EHLO", "STARTTLS", "EHLO"} + mailToQuit, 1, Outcome::Complete,
         "Sending Complete!"},
        {"optional, not offered", "mx", TlsMode::Optional,
         std::vector<std::string>{connected, greeting, ehloPlain} + rest,
         std::vector<std::string>{"EHLO"} + mailToQuit, 0, Outcome::Complete, "Sending Complete!"},
        {"optional, refused", "mx", TlsMode::Optional,
         std::vector<std::string>{connected, greeting, ehloTls, "454 not now\r\n"} + rest,
         std::vector<std::string>{"EHLO", "STARTTLS"} + mailToQuit, 0, Outcome::Complete,
         "Sending Complete!"},
        {"plain: STARTTLS offered but not asked for",
         "smtp://mx",
         {},
         std::vector<std::string>{connected, greeting, ehloTls} + rest,
         std::vector<std::string>{"EHLO"} + mailToQuit,
         0,
         Outcome::Complete,
         "Sending Complete!"},
        {"a plain server text asked to stay plain", "submission://mx", TlsMode::None,
         std::vector<std::string>{connected, greeting, ehloTls} + rest,
         std::vector<std::string>{"EHLO"} + mailToQuit, 0, Outcome::Complete, "Sending Complete!"},
        {"on connect",
         "submissions://mx.example.test",
         {},
         std::vector<std::string>{connected, encrypted, greeting, ehloPlain} + rest,
         std::vector<std::string>{"EHLO"} + mailToQuit,
         0,
         Outcome::Complete,
         "Sending Complete!"},
        {"on connect: the server speaks before the handshake ends",
         "submissions://mx",
         {},
         {connected, greeting},
         {},
         0,
         Outcome::ProtocolError,
         "Sending Failed! (data arrived before the TLS handshake had ended)"},
        {"after 220 to STARTTLS, before the handshake",
         "submission://mx",
         {},
         {connected, greeting, ehloTls, go, "250 injected\r\n"},
         {"EHLO", "STARTTLS"},
         1,
         Outcome::ProtocolError,
         "Sending Failed! (data arrived before the TLS handshake had ended)"},
        {"with the 220 to STARTTLS",
         "submission://mx",
         {},
         {connected, greeting, ehloTls, go + "250-PIPELINING\r\n250 AUTH PLAIN\r\n"},
         {"EHLO", "STARTTLS"},
         0,
         Outcome::ProtocolError,
         "Sending Failed! (the server sent more after its reply to STARTTLS, before TLS began)"},
    };
    for (const TlsCase &row : cases) {
        SCOPED_TRACE(row.name);
        Rig rig(row.server);
        rig.form.setSecurity({row.mode, "", "", false});
        rig.run(row.script);
        EXPECT_EQ(rig.verbs(), row.verbs);
        EXPECT_EQ(rig.socket.startTlsCalls, row.startTlsCalls);
        EXPECT_EQ(rig.socket.encryptedConnects, row.server.rfind("submissions:", 0) == 0 ? 1 : 0);
        EXPECT_EQ(rig.controls.outcomes, std::vector<Outcome>{row.outcome});
        EXPECT_TRUE(rig.controls.log.ends_with(row.logEnd)) << rig.controls.log;
        if (row.startTlsCalls > 0 && row.outcome == Outcome::Complete) {
            EXPECT_NE(rig.controls.log.find("\r\nTLS: TLSv1.3, TLS_AES_256_GCM_SHA384, "
                                            "CN=mx.example.test, certificate verified\r\nEHLO "),
                      std::string::npos)
                << rig.controls.log;
        }
    }
}

// Octets that came with the reply to STARTTLS are refused however the stream was cut up on
// the way; the exchange never goes on after them.
TEST(Security, WhatCameWithTheReplyToStartTlsIsRefusedWhateverTheSplit) {
    const std::string stream = go + "250 AUTH PLAIN\r\n";
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        Rig rig("submission://mx");
        rig.run({connected, greeting, ehloTls, stream.substr(0, cut), stream.substr(cut)});
        EXPECT_EQ(rig.controls.outcomes, std::vector<Outcome>{Outcome::ProtocolError});
        EXPECT_EQ(rig.verbs(), (std::vector<std::string>{"EHLO", "STARTTLS"}));
    }
}

// What the server said before TLS counts for nothing after it (RFC 3207 §4.2).
TEST(Security, CapabilitiesHeardBeforeTlsAreForgotten) {
    Rig rig("submission://alice@mx");
    rig.controls.fields[Field::Data] = "caf\xC3\xA9";
    rig.run({connected, greeting,
             "250-mx\r\n250-8BITMIME\r\n250-SIZE 1\r\n250-AUTH PLAIN\r\n250 STARTTLS\r\n", go,
             encrypted, "250 mx\r\n"});
    EXPECT_EQ(rig.controls.outcomes, std::vector<Outcome>{Outcome::LoginFailed});
    EXPECT_TRUE(rig.controls.log.ends_with("Sending Failed! (the server does not offer AUTH)"));

    Rig plain("submission://mx");
    plain.controls.fields[Field::Data] = "caf\xC3\xA9";
    plain.run({connected, greeting, "250-mx\r\n250-8BITMIME\r\n250-SIZE 1\r\n250 STARTTLS\r\n", go,
               encrypted, "250 mx\r\n"});
    ASSERT_GE(plain.socket.sent.size(), 4u);
    EXPECT_EQ(plain.socket.sent[3], "MAIL FROM: <alice@example.test>\r\n");
}

TEST(Security, HandshakeThatFails) {
    struct Case {
        SocketErrorKind kind;
        std::string description;
        Outcome outcome;
    };
    const Case cases[] = {
        {SocketErrorKind::Untrusted,
         "the certificate of mx is not trusted: The certificate is self-signed, and untrusted",
         Outcome::Untrusted},
        {SocketErrorKind::Handshake, "the TLS handshake failed: no shared cipher",
         Outcome::Untrusted},
        {SocketErrorKind::Handshake,
         "the TLS handshake failed: Error while reading: tlsv13 alert certificate required",
         Outcome::Untrusted},
        {SocketErrorKind::Network, "Connection reset by peer", Outcome::TemporaryFailure},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.description);
        // Under TLS 1.3 the server's verdict on a client certificate comes after the client's
        // side of the handshake has ended, while it waits for the first reply.
        for (const bool afterHandshake : {false, true}) {
            SCOPED_TRACE(afterHandshake ? "after the handshake" : "in the handshake");
            for (const std::string server : {"submission://mx", "submissions://mx"}) {
                const bool startTls = server == "submission://mx";
                std::vector<std::string> script =
                    startTls ? std::vector<std::string>{connected, greeting, ehloTls, go}
                             : std::vector<std::string>{connected};
                if (afterHandshake) {
                    script.push_back(encrypted);
                }
                Rig rig(server);
                rig.run(script);
                rig.form.wsk1_Error(row.kind, row.description);
                EXPECT_EQ(rig.controls.outcomes, std::vector<Outcome>{row.outcome});
                EXPECT_TRUE(
                    rig.controls.log.ends_with("Sending Failed! (" + row.description + ")"));
                EXPECT_EQ(rig.verbs().size(), (startTls ? 2u : 0u) + (afterHandshake && startTls));
            }
        }
    }
}

// A certificate's names and a failure's reason come from the peer; neither may start a line
// of the log, as a "Sending Complete!" before anything was sent.
TEST(Security, PeerTextStaysWithinItsLine) {
    Rig rig("submissions://mx");
    rig.run({connected});
    rig.form.wsk1_Encrypted(
        {"TLSv1.3", "TLS_AES_256_GCM_SHA384", "CN=evil\r\nSending Complete!\r\nO=x\ny", false});
    rig.form.wsk1_Error(SocketErrorKind::Network, "closed by x.example\r\nSending Complete!\n");
    EXPECT_EQ(rig.controls.log,
              "Connecting to mx:465... OK!\r\n"
              "TLS: TLSv1.3, TLS_AES_256_GCM_SHA384, CN=evil??Sending Complete!??O=x?y, "
              "certificate NOT verified (any certificate is accepted)\r\n"
              "Sending Failed! (closed by x.example??Sending Complete!?)");
}

TEST(Security, TimeOutWaitingForTheHandshake) {
    Rig rig("submissions://mx");
    rig.run({connected});
    EXPECT_EQ(rig.controls.replyTimer, std::chrono::milliseconds(std::chrono::minutes(5)));
    rig.form.tmrReply_Timer();
    EXPECT_TRUE(rig.controls.log.ends_with(
        "Sending Failed! (timed out waiting for the TLS handshake (5 min))"));
}

struct LoginCase {
    const char *name;
    std::string server;
    Security security;
    std::string ehlo; // the reply to the EHLO after TLS
    std::optional<std::string> initial;
    int steps;
    std::vector<std::string> replies; // from the reply to AUTH on
    std::vector<std::string> verbs;   // from AUTH on
    Outcome outcome;
    std::string logEnd;
    std::string mechanism; // what the login was started with; empty: not started
};

TEST(Security, Login) {
    const std::string offers = "250-mx\r\n250 AUTH LOGIN PLAIN CRAM-MD5 XOAUTH2\r\n";
    const std::vector<std::string> mailToQuit = {"MAIL", "RCPT", "DATA", "<text>", "QUIT"};
    const LoginCase cases[] = {
        {"the strongest both speak, with an initial response",
         "submission://alice@mx",
         {},
         "250-mx\r\n250 AUTH PLAIN SCRAM-SHA-256\r\n",
         "aW5pdGlhbA==",
         2,
         std::vector<std::string>{"334 cj1jaGFsbGVuZ2U=\r\n", "334 dj1maW5hbA==\r\n",
                                  "235 2.7.0 ok\r\n"} +
             rest,
         std::vector<std::string>{"AUTH", "<response>", "<response>"} + mailToQuit,
         Outcome::Complete,
         "Sending Complete!",
         "SCRAM-SHA-256"},
        {"the server speaks first",
         "submission://alice@mx",
         {},
         offers,
         {},
         1,
         std::vector<std::string>{"334 PDEyMzQ+\r\n", "235 ok\r\n"} + rest,
         std::vector<std::string>{"AUTH", "<response>"} + mailToQuit,
         Outcome::Complete,
         "Sending Complete!",
         "CRAM-MD5"},
        {"named by the user",
         "submission://alice@mx",
         {std::nullopt, "", "login", false},
         offers,
         {},
         2,
         std::vector<std::string>{"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "235 ok\r\n"} +
             rest,
         std::vector<std::string>{"AUTH", "<response>", "<response>"} + mailToQuit,
         Outcome::Complete,
         "Sending Complete!",
         "LOGIN"},
        {"a bearer token only when named",
         "submission://alice@mx",
         {},
         "250-mx\r\n250 AUTH XOAUTH2\r\n",
         {},
         0,
         {},
         {"QUIT"},
         Outcome::LoginFailed,
         "Sending Failed! (the server offers no login mechanism that this program speaks "
         "(XOAUTH2))",
         ""},
        {"named, not offered",
         "submission://alice@mx",
         {std::nullopt, "", "scram-sha-256", false},
         offers,
         {},
         0,
         {},
         {"QUIT"},
         Outcome::LoginFailed,
         "Sending Failed! (the server does not offer AUTH SCRAM-SHA-256 (it offers LOGIN PLAIN "
         "CRAM-MD5 XOAUTH2))",
         ""},
        {"named, offered, not spoken here",
         "submission://alice@mx",
         {std::nullopt, "", "ntlm", false},
         "250-mx\r\n250 AUTH NTLM PLAIN\r\n",
         {},
         0,
         {},
         {"QUIT"},
         Outcome::LoginFailed,
         "Sending Failed! (this program cannot log in with NTLM)",
         ""},
        {"the user from the front end",
         "submission://mx",
         {std::nullopt, "bob", "", false},
         offers,
         "AGJvYgBz",
         0,
         std::vector<std::string>{"235 ok\r\n"} + rest,
         std::vector<std::string>{"AUTH"} + mailToQuit,
         Outcome::Complete,
         "Sending Complete!",
         "CRAM-MD5"},
        {"refused",
         "submission://alice@mx",
         {},
         offers,
         {},
         1,
         {"334 PDEyMzQ+\r\n", "535 5.7.8 Authentication credentials invalid\r\n"},
         {"AUTH", "<response>", "QUIT"},
         Outcome::LoginFailed,
         "Sending Failed! (the server refused the login (535))",
         "CRAM-MD5"},
        {"refused for now",
         "submission://alice@mx",
         {},
         offers,
         {},
         1,
         {"454 4.7.0 try later\r\n"},
         {"AUTH", "QUIT"},
         Outcome::TemporaryFailure,
         "Sending Failed! (the server refused the login (454))",
         "CRAM-MD5"},
        {"accepted before the server proved itself",
         "submission://alice@mx",
         {},
         offers,
         {},
         2,
         {"334 PDEyMzQ+\r\n", "235 ok\r\n"},
         {"AUTH", "<response>"},
         Outcome::ProtocolError,
         "Sending Failed! (the server accepted the login before proving that it knows the "
         "password)",
         "CRAM-MD5"},
        {"a challenge that cannot be answered",
         "submission://alice@mx",
         {},
         offers,
         {},
         1,
         {"334 bad\r\n"},
         {"AUTH", "*"},
         Outcome::LoginFailed,
         "Sending Failed! (the server's challenge is malformed)",
         "CRAM-MD5"},
        {"an initial response too long for the AUTH line",
         "submission://alice@mx",
         {std::nullopt, "", "PLAIN", false},
         offers,
         std::string(600, 'A'),
         0,
         std::vector<std::string>{"334 \r\n", "235 ok\r\n"} + rest,
         std::vector<std::string>{"AUTH", "<text>"} + mailToQuit,
         Outcome::Complete,
         "Sending Complete!",
         "PLAIN"},
    };
    for (const LoginCase &row : cases) {
        SCOPED_TRACE(row.name);
        Rig rig(row.server);
        rig.form.setSecurity(row.security);
        rig.login.initial = row.initial;
        rig.login.steps = row.steps;
        rig.run(std::vector<std::string>{connected, greeting, ehloTls, go, encrypted, row.ehlo} +
                row.replies);
        const std::vector<std::string> verbs = rig.verbs();
        EXPECT_EQ(std::vector<std::string>(verbs.begin() + std::min<std::size_t>(3, verbs.size()),
                                           verbs.end()),
                  row.verbs);
        EXPECT_EQ(rig.controls.outcomes, std::vector<Outcome>{row.outcome});
        EXPECT_TRUE(rig.controls.log.ends_with(row.logEnd)) << rig.controls.log;
        const std::string user = row.security.user.empty() ? "alice" : row.security.user;
        EXPECT_EQ(rig.login.started, row.mechanism.empty()
                                         ? std::vector<std::string>{}
                                         : std::vector<std::string>{row.mechanism + " " + user +
                                                                    " " + secret + " mx:587"});
        // Every line that carried a secret shows as stars, and the secret itself never.
        EXPECT_EQ(rig.controls.log.find(secret), std::string::npos);
        EXPECT_EQ(rig.controls.log.find("response-to-"), std::string::npos);
        if (row.initial) {
            EXPECT_EQ(rig.controls.log.find(*row.initial), std::string::npos);
            EXPECT_NE(rig.controls.log.find(row.initial->size() > 500
                                                ? "\r\n>334 \r\n********\r\n"
                                                : "\r\nAUTH " + row.mechanism + " ********\r\n"),
                      std::string::npos)
                << rig.controls.log;
        }
    }
}

TEST(Security, NoLoginWhereThePasswordWouldGoInTheClear) {
    struct Case {
        std::string server;
        bool allowPlaintext;
        std::vector<std::string> verbs;
        Outcome outcome;
    };
    const Case cases[] = {
        {"smtp://alice@mx", false, {"EHLO", "QUIT"}, Outcome::LoginFailed},
        {"smtp://alice@mx", true, {"EHLO", "AUTH", "QUIT"}, Outcome::LoginFailed},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.allowPlaintext);
        Rig rig(row.server);
        rig.form.setSecurity({std::nullopt, "", "", row.allowPlaintext});
        rig.login.initial = "AGFsaWNlAHM=";
        rig.run({connected, greeting, "250-mx\r\n250 AUTH PLAIN\r\n", "535 no\r\n"});
        EXPECT_EQ(rig.verbs(), row.verbs);
        EXPECT_EQ(rig.controls.outcomes, std::vector<Outcome>{row.outcome});
        if (!row.allowPlaintext) {
            EXPECT_TRUE(rig.controls.log.ends_with(
                "Sending Failed! (the password would go in the clear: the connection has no "
                "TLS)"));
        }
    }
}

// The password is asked for when Send is clicked, before any connection, and kept for as long
// as the same user logs in at the same host; a refused one is asked for again.
TEST(Security, PasswordAskedOnceForTheSameUserAndHost) {
    Rig rig("submission://alice@mx");
    rig.controls.givenPassword.reset();
    rig.run({});
    EXPECT_EQ(rig.controls.log, "Failed! (no password given)");
    EXPECT_EQ(rig.controls.outcomes, std::vector<Outcome>{Outcome::LoginFailed});
    EXPECT_TRUE(rig.socket.connects.empty());

    const std::vector<std::string> accepted =
        std::vector<std::string>{connected,   greeting,  ehloTls,
                                 go,          encrypted, "250-mx\r\n250 AUTH PLAIN\r\n",
                                 "235 ok\r\n"} +
        rest;
    rig.login.initial = "AGFsaWNlAHM=";
    rig.controls.givenPassword = secret;
    rig.run(accepted);
    rig.controls.givenPassword = "another";
    rig.run(accepted);
    using Asked = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(rig.controls.passwordsAsked, (Asked{{"alice", "mx"}, {"alice", "mx"}}));
    rig.controls.fields[Field::Server] = "submission://carol@mx";
    rig.run(accepted);
    rig.controls.fields[Field::Server] = "submission://alice@mx";
    rig.run({connected, greeting, ehloTls, go, encrypted, "250-mx\r\n250 AUTH PLAIN\r\n",
             "535 no\r\n"});
    rig.run(accepted);
    const Asked afterRefusal = {
        {"alice", "mx"}, {"alice", "mx"}, {"carol", "mx"}, {"alice", "mx"}, {"alice", "mx"}};
    EXPECT_EQ(rig.controls.passwordsAsked, afterRefusal);
    EXPECT_EQ(rig.login.started.back(), "PLAIN alice another mx:587");
}

TEST(Security, ChooseMechanism) {
    const std::vector<std::string> ours = {"SCRAM-SHA-256", "CRAM-MD5",    "PLAIN",
                                           "LOGIN",         "OAUTHBEARER", "XOAUTH2"};
    struct Case {
        std::vector<std::string> offered;
        const char *wanted;
        const char *chosen;
    };
    const Case cases[] = {
        {{"LOGIN", "PLAIN", "SCRAM-SHA-256"}, "", "SCRAM-SHA-256"},
        {{"LOGIN", "PLAIN"}, "", "PLAIN"},
        {{"LOGIN"}, "", "LOGIN"},
        {{"OAUTHBEARER", "XOAUTH2"}, "", ""},
        {{"OAUTHBEARER", "PLAIN"}, "", "PLAIN"},
        {{"OAUTHBEARER", "PLAIN"}, "oauthbearer", "OAUTHBEARER"},
        {{"PLAIN"}, "LOGIN", ""},
        {{"GSSAPI", "NTLM"}, "", ""},
        {{"GSSAPI"}, "GSSAPI", ""},
        {{}, "", ""},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.wanted);
        EXPECT_EQ(chooseMechanism(ours, row.offered, row.wanted), row.chosen);
    }
}

TEST(Security, AnnouncedAuthMechanisms) {
    struct Case {
        std::vector<std::string> lines;
        std::vector<std::string> mechanisms;
    };
    const Case cases[] = {
        {{"mx", "AUTH PLAIN LOGIN"}, {"PLAIN", "LOGIN"}},
        {{"mx", "auth scram-sha-256  cram-md5"}, {"SCRAM-SHA-256", "CRAM-MD5"}},
        {{"mx", "AUTH=LOGIN", "AUTH LOGIN PLAIN"}, {"LOGIN", "PLAIN"}},
        {{"mx", "AUTH"}, {}},
        {{"mx", "AUTHX PLAIN"}, {}},
        {{"AUTH PLAIN"}, {}},
    };
    for (const Case &row : cases) {
        Reply reply{250, "", row.lines};
        EXPECT_EQ(offersOf(reply).authMechanisms, row.mechanisms);
    }
}

} // namespace
} // namespace exchange
