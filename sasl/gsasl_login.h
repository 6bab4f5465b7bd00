#pragma once

// The client's side of an SMTP login on GNU SASL.

#include "exchange/ports.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct Gsasl;
struct Gsasl_session;

namespace sasl {

/// One mechanism this login knows; defined where the login is.
struct Mechanism;

/// A login in SCRAM-SHA-256 (RFC 7677), CRAM-MD5 (RFC 2195), PLAIN (RFC 4616) and LOGIN, as
/// GNU SASL speaks them, and in OAUTHBEARER (RFC 7628) and XOAUTH2, which GNU SASL lacks and
/// which are each one formatted message.
///
/// mechanisms() lists the first four strongest first, leaving out any this build of GNU SASL
/// cannot speak, then OAUTHBEARER and XOAUTH2. Those two take a bearer token rather than the
/// password, so they are only ever used when the user names them: choosing on its own, the
/// exchange takes the first of the other four that the server offers.
///
/// How each conversation runs on SMTP (RFC 4954), the client's lines after AUTH:
/// - SCRAM-SHA-256: initial response; the answer to the server's first challenge; then the
///   server's signature comes as a last 334 challenge, answered with an empty line. Only then
///   is the login finished(): a 235 before it comes from a server that has not proved that it
///   knows the password. A wrong signature raises LoginError.
/// - CRAM-MD5: no initial response; one answer to the server's challenge.
/// - PLAIN: initial response only.
/// - LOGIN: no initial response; the user name, then the password, one for each challenge.
/// - OAUTHBEARER, XOAUTH2: initial response only. A server that refuses the token sends an
///   error as a challenge; it is answered ("\x01" for OAUTHBEARER, RFC 7628 §3.2.3; an empty
///   line for XOAUTH2) so that the server can end with 535, and the login is no longer
///   finished().
/// A mechanism that takes an initial response also answers an empty first challenge with it,
/// for an exchange that sends AUTH without one (RFC 4954 §4). initialResponse() is asked
/// before the first respond(), or not at all. After a LoginError the conversation is over;
/// start() begins another.
///
/// The login keeps the secret only while a conversation needs it. When the conversation ends,
/// fails or starts again it overwrites its own copies and those GNU SASL keeps in the session
/// (the password, and SCRAM's salted password and keys); what GNU SASL copies for a moment
/// inside a step is out of its reach.
class GsaslLogin final : public exchange::Login {
public:
    /// Raises LoginError when GNU SASL cannot start.
    GsaslLogin();
    ~GsaslLogin() override;
    GsaslLogin(const GsaslLogin &) = delete;
    GsaslLogin &operator=(const GsaslLogin &) = delete;

    std::vector<std::string> mechanisms() const override;
    /// The mechanism's name in any case.
    void start(const std::string &mechanism, const std::string &user, const std::string &secret,
               const std::string &host, std::uint16_t port) override;
    std::optional<std::string> initialResponse() override;
    std::string respond(std::string_view challenge) override;
    bool finished() const override;

private:
    enum class Stage {
        Idle,     ///< No conversation started, or it failed.
        Started,  ///< Nothing said yet.
        Talking,  ///< The mechanism expects more challenges.
        Finished, ///< The client's side has ended.
        Refused,  ///< The server sent an error and was answered; it can only refuse now.
    };

    std::string stepLibrary(std::string_view input);
    std::string respondWithBearer(std::string_view challenge);
    std::string takeBearerMessage();
    std::string refusal(int code) const;
    void endSession();
    void fail();

    struct ContextDeleter {
        void operator()(Gsasl *context) const;
    };
    std::unique_ptr<Gsasl, ContextDeleter> context_;
    Gsasl_session *session_ = nullptr;
    /// The mechanisms this build can speak, strongest first.
    std::vector<const Mechanism *> supported_;
    const Mechanism *mechanism_ = nullptr;
    Stage stage_ = Stage::Idle;
    /// How many times the mechanism has been stepped in this conversation.
    int steps_ = 0;
    /// OAUTHBEARER's and XOAUTH2's one message, base64, until it is said.
    std::string bearerMessage_;
};

} // namespace sasl
