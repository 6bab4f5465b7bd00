#include "sasl/gsasl_login.h"

#include <gsasl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace sasl {
namespace {

using exchange::LoginError;

constexpr char user[] = "fred@example.test";
constexpr char password[] = "pencil-2718";
constexpr char host[] = "mail.example.test";
constexpr std::uint16_t port = 587;

std::string base64(std::string_view raw) {
    if (raw.empty()) {
        return {};
    }
    char *encoded = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(gsasl_base64_to(raw.data(), raw.size(), &encoded, &size), GSASL_OK);
    std::string text(encoded, size);
    gsasl_free(encoded);
    return text;
}

std::string unbase64(std::string_view text) {
    char *decoded = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(gsasl_base64_from(text.data(), text.size(), &decoded, &size), GSASL_OK);
    std::string raw(decoded, size);
    gsasl_free(decoded);
    return raw;
}

std::string lowerCase(std::string text) {
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

/// GNU SASL's server side, knowing one account: `user` with the password it is given.
class Server {
public:
    Server(const char *mechanism, const char *knownPassword)
        : password_(knownPassword) {
        EXPECT_EQ(gsasl_init(&context_), GSASL_OK);
        gsasl_callback_hook_set(context_, this);
        gsasl_callback_set(context_, &Server::callback);
        EXPECT_EQ(gsasl_server_start(context_, mechanism, &session_), GSASL_OK);
    }
    ~Server() {
        gsasl_finish(session_);
        gsasl_done(context_);
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    /// The client's base64 text in, the server's out; GSASL_OK, GSASL_NEEDS_MORE or a refusal.
    int step(const std::string &fromClient, std::string &toClient) {
        // Decoded here rather than by gsasl_step64, into a string that ends with a NUL: GNU SASL's
        // server side copies its input with strndup, which the sanitizers' strict string checks
        // want terminated.
        const std::string input = unbase64(fromClient);
        char *output = nullptr;
        std::size_t size = 0;
        const int code = gsasl_step(session_, input.data(), input.size(), &output, &size);
        toClient = base64(std::string_view(output, size));
        gsasl_free(output);
        return code;
    }

private:
    static int callback(Gsasl *context, Gsasl_session *session, Gsasl_property property) {
        const auto *server = static_cast<const Server *>(gsasl_callback_hook_get(context));
        if (property != GSASL_PASSWORD) {
            // PLAIN and LOGIN then compare with the password themselves.
            return GSASL_NO_CALLBACK;
        }
        const char *authid = gsasl_property_fast(session, GSASL_AUTHID);
        if (authid == nullptr || std::strcmp(authid, user) != 0) {
            return GSASL_NO_PASSWORD;
        }
        return gsasl_property_set(session, GSASL_PASSWORD, server->password_);
    }

    const char *password_;
    Gsasl *context_ = nullptr;
    Gsasl_session *session_ = nullptr;
};

/// Replaces the server's challenge number `index` (from 0) on its way to the client.
using Tamper = std::function<std::string(int index, const std::string &challenge)>;

struct Conversation {
    bool accepted = false;
    bool refused = false;
    /// finished() as the server's last challenge arrived, before the client had answered it.
    bool finishedBeforeLastChallenge = false;
    bool finished = false;
    std::string clientError;
};

/// Carries a login between the client and the server as SMTP does (RFC 4954): the client's
/// lines, and the server's challenges as 334 texts. Data the server adds to its success comes
/// as one more challenge, which the client answers with an empty line.
Conversation converse(GsaslLogin &client, Server &server, bool sendInitialResponse,
                      const Tamper &tamper = {}) {
    Conversation conversation;
    std::string toServer;
    if (sendInitialResponse) {
        const std::optional<std::string> initial = client.initialResponse();
        if (initial) {
            toServer = *initial == "=" ? "" : *initial;
        }
    }
    for (int index = 0; index < 8; ++index) {
        std::string challenge;
        const int code = server.step(toServer, challenge);
        if (code == GSASL_OK && challenge.empty()) {
            conversation.accepted = true;
            conversation.finished = client.finished();
            return conversation;
        }
        if (code != GSASL_OK && code != GSASL_NEEDS_MORE) {
            conversation.refused = true;
            conversation.finished = client.finished();
            return conversation;
        }
        conversation.finishedBeforeLastChallenge = client.finished();
        if (tamper) {
            challenge = tamper(index, challenge);
        }
        try {
            toServer = client.respond(challenge);
        } catch (const LoginError &error) {
            conversation.clientError = error.what();
            conversation.finished = client.finished();
            return conversation;
        }
        if (code == GSASL_OK) {
            EXPECT_EQ(toServer, "");
            conversation.accepted = true;
            conversation.finished = client.finished();
            return conversation;
        }
    }
    ADD_FAILURE() << "the login went on for too long";
    return conversation;
}

struct MechanismCase {
    const char *mechanism;
    bool sendInitialResponse;
    /// Whether the server ends with data the client must check (SCRAM's signature).
    bool serverProves;
};

const MechanismCase mechanismCases[] = {
    {"SCRAM-SHA-256", true, true}, {"SCRAM-SHA-256", false, true}, {"CRAM-MD5", true, false},
    {"PLAIN", true, false},        {"PLAIN", false, false},        {"LOGIN", true, false},
};

TEST(GsaslLogin, ListsItsMechanismsStrongestFirst) {
    const GsaslLogin login;
    EXPECT_EQ(login.mechanisms(), (std::vector<std::string>{"SCRAM-SHA-256", "CRAM-MD5", "PLAIN",
                                                            "LOGIN", "OAUTHBEARER", "XOAUTH2"}));
}

TEST(GsaslLogin, LogsInWithTheRightPassword) {
    for (const MechanismCase &row : mechanismCases) {
        SCOPED_TRACE(std::string(row.mechanism) + (row.sendInitialResponse ? "" : " without IR"));
        GsaslLogin client;
        // The name in any case.
        client.start(lowerCase(row.mechanism), user, password, host, port);
        Server server(row.mechanism, password);
        const Conversation conversation = converse(client, server, row.sendInitialResponse);
        EXPECT_EQ(conversation.clientError, "");
        EXPECT_TRUE(conversation.accepted);
        EXPECT_TRUE(conversation.finished);
        if (row.serverProves) {
            EXPECT_FALSE(conversation.finishedBeforeLastChallenge);
        }
    }
}

TEST(GsaslLogin, TheServerRefusesAWrongPassword) {
    for (const MechanismCase &row : mechanismCases) {
        SCOPED_TRACE(std::string(row.mechanism) + (row.sendInitialResponse ? "" : " without IR"));
        GsaslLogin client;
        client.start(row.mechanism, user, "pencil-2719", host, port);
        Server server(row.mechanism, password);
        const Conversation conversation = converse(client, server, row.sendInitialResponse);
        EXPECT_EQ(conversation.clientError, "");
        EXPECT_TRUE(conversation.refused);
        EXPECT_FALSE(conversation.accepted);
    }
}

struct MalformedCase {
    const char *name;
    const char *mechanism;
    int index;
    std::function<std::string(const std::string &challenge)> replace;
    const char *reason;
};

std::string notBase64(const std::string &) {
    return "!!!!";
}

const MalformedCase malformedCases[] = {
    {"CRAM-MD5 challenge not base64", "CRAM-MD5", 0, notBase64, "not base64"},
    {"LOGIN challenge not base64", "LOGIN", 1, notBase64, "not base64"},
    {"SCRAM first message not base64", "SCRAM-SHA-256", 0, notBase64, "not base64"},
    {"SCRAM first message not SCRAM", "SCRAM-SHA-256", 0,
     [](const std::string &) { return base64("hello"); }, "malformed"},
    {"SCRAM nonce not extending ours", "SCRAM-SHA-256", 0,
     [](const std::string &challenge) {
         // The server's own nonce, without the client's in front of it.
         std::string message = unbase64(challenge);
         const std::size_t nonce = message.find("r=") + 2;
         message.erase(nonce, 1);
         return base64(message);
     },
     "nonce"},
    {"SCRAM signature not base64", "SCRAM-SHA-256", 1, notBase64, "not base64"},
    {"SCRAM signature wrong", "SCRAM-SHA-256", 1,
     [](const std::string &) { return base64("v=" + base64(std::string(32, '\0'))); },
     "signature is wrong"},
    {"SCRAM signature missing", "SCRAM-SHA-256", 1,
     [](const std::string &) { return base64("e=other-error"); }, "malformed"},
};

TEST(GsaslLogin, RaisesOnAMalformedChallenge) {
    for (const MalformedCase &row : malformedCases) {
        SCOPED_TRACE(row.name);
        GsaslLogin client;
        client.start(row.mechanism, user, password, host, port);
        Server server(row.mechanism, password);
        const Conversation conversation =
            converse(client, server, true, [&](int index, const std::string &challenge) {
                return index == row.index ? row.replace(challenge) : challenge;
            });
        EXPECT_NE(conversation.clientError.find(row.reason), std::string::npos)
            << conversation.clientError;
        EXPECT_EQ(conversation.clientError.find(password), std::string::npos);
        EXPECT_FALSE(conversation.accepted);
        EXPECT_FALSE(conversation.finished);
        EXPECT_THROW(client.respond(""), LoginError);
    }
}

TEST(GsaslLogin, RaisesOnAChallengeAfterItsLastResponse) {
    GsaslLogin client;
    client.start("PLAIN", user, password, host, port);
    EXPECT_EQ(unbase64(client.initialResponse().value()),
              std::string("\0", 1) + user + '\0' + password);
    EXPECT_TRUE(client.finished());
    EXPECT_THROW(client.respond(""), LoginError);
    EXPECT_FALSE(client.finished());
}

// A server that keeps asking gets a bounded number of answers, whatever it asks with: empty
// challenges, which CRAM-MD5's library code would answer for ever, or ones of any text.
TEST(GsaslLogin, RaisesOnMoreChallengesThanItsMechanismTakes) {
    const struct {
        const char *mechanism;
        int mostAnswers;
    } rows[] = {{"SCRAM-SHA-256", 3}, {"CRAM-MD5", 1}, {"PLAIN", 1}, {"LOGIN", 2}};
    for (const auto &[mechanism, mostAnswers] : rows) {
        for (const std::string &challenge : {std::string(), base64("<1.2@mx.example>")}) {
            SCOPED_TRACE(std::string(mechanism) + " " + challenge);
            GsaslLogin client;
            client.start(mechanism, user, password, host, port);
            int answered = 0;
            try {
                for (; answered < 10; ++answered) {
                    (void)client.respond(challenge);
                }
            } catch (const LoginError &) {
            }
            EXPECT_LE(answered, mostAnswers);
        }
    }
}

TEST(GsaslLogin, RefusesWhatItCannotStart) {
    GsaslLogin client;
    EXPECT_THROW(client.respond(""), LoginError);
    EXPECT_THROW(client.start("DIGEST-MD5", user, password, host, port), LoginError);
    EXPECT_THROW(client.start("PLAIN", "", password, host, port), LoginError);
    EXPECT_THROW(client.start("PLAIN", user, std::string("pen\0cil", 7), host, port), LoginError);
    for (const char *badToken : {"", "secr et",
                                 "secr\x01"
                                 "et",
                                 "=secret"}) {
        SCOPED_TRACE(badToken);
        try {
            client.start("OAUTHBEARER", user, badToken, host, port);
            ADD_FAILURE() << "the token was taken";
        } catch (const LoginError &error) {
            EXPECT_EQ(std::string(error.what()).find("secr"), std::string::npos);
        }
    }
    EXPECT_THROW(client.start("XOAUTH2", "fred\x01", "abc", host, port), LoginError);
}

struct BearerCase {
    const char *mechanism;
    const char *user;
    std::string message;
    /// The answer to the server's error (RFC 7628 §3.2.3 for OAUTHBEARER).
    std::string answerToError;
};

constexpr char token[] = "vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==";

const BearerCase bearerCases[] = {
    {"OAUTHBEARER", user,
     "n,a=fred@example.test,\x01host=mail.example.test\x01port=587\x01"
     "auth=Bearer vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==\x01\x01",
     "\x01"},
    {"OAUTHBEARER", "a,b=c",
     "n,a=a=2Cb=3Dc,\x01host=mail.example.test\x01port=587\x01"
     "auth=Bearer vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==\x01\x01",
     "\x01"},
    {"XOAUTH2", user,
     "user=fred@example.test\x01"
     "auth=Bearer vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==\x01\x01",
     ""},
};

TEST(GsaslLogin, SaysTheBearerMessageAndAnswersAnError) {
    const std::string error = base64(R"({"status":"invalid_token","scope":"mail"})");
    for (const BearerCase &row : bearerCases) {
        for (const bool sendInitialResponse : {true, false}) {
            SCOPED_TRACE(std::string(row.mechanism) + " " + row.user +
                         (sendInitialResponse ? "" : " without IR"));
            GsaslLogin client;
            client.start(lowerCase(row.mechanism), row.user, token, host, port);
            const std::string message =
                sendInitialResponse ? client.initialResponse().value() : client.respond("");
            EXPECT_EQ(unbase64(message), row.message);
            EXPECT_TRUE(client.finished());
            const std::string answer = client.respond(error);
            EXPECT_EQ(answer.empty() ? "" : unbase64(answer), row.answerToError);
            EXPECT_FALSE(client.finished());
            EXPECT_THROW(client.respond(error), LoginError);
        }
    }
}

TEST(GsaslLogin, RaisesOnABearerErrorThatIsNotBase64) {
    GsaslLogin client;
    client.start("OAUTHBEARER", user, token, host, port);
    EXPECT_THROW(client.respond("c29tZQ=="), LoginError); // a challenge before the message
    client.start("OAUTHBEARER", user, token, host, port);
    client.initialResponse();
    EXPECT_THROW(client.respond("!!!!"), LoginError);
    EXPECT_FALSE(client.finished());
}

} // namespace
} // namespace sasl
