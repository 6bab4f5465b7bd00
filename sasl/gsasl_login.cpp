#include "sasl/gsasl_login.h"

#include "exchange/url_text.h"

#include <gsasl.h>

#include <algorithm>
#include <cstring>
#include <string.h>

namespace sasl {

struct Mechanism {
    /// Who computes the client's messages: GNU SASL, or this file for the two OAuth ones.
    enum class Speaker { Library, OAuthBearer, XOAuth2 };

    const char *name;
    Speaker speaker;
    /// Whether the client speaks first (RFC 4422 §5), so that AUTH carries an initial response.
    bool clientFirst;
    /// How many messages GNU SASL makes for the client, at most, the initial response
    /// included: a challenge beyond them asks for what the mechanism does not have (GNU SASL
    /// would answer an empty CRAM-MD5 challenge with an empty line for as long as the server
    /// sent one). None for the OAuth ones, whose messages follow their own stages.
    int mostSteps;
};

namespace {

using exchange::LoginError;
using Speaker = Mechanism::Speaker;

// Strongest first. OAUTHBEARER and XOAUTH2 come last and are never chosen on the user's
// behalf: they want a bearer token, not the password (see the header).
constexpr Mechanism knownMechanisms[] = {
    // RFC 5802 §3: client-first, client-final, and the check of the server's signature.
    {"SCRAM-SHA-256", Speaker::Library, true, 3},
    {"CRAM-MD5", Speaker::Library, false, 1},
    {"PLAIN", Speaker::Library, true, 1},
    // The user name, then the password.
    {"LOGIN", Speaker::Library, false, 2},
    {"OAUTHBEARER", Speaker::OAuthBearer, true, 0},
    {"XOAUTH2", Speaker::XOAuth2, true, 0},
};

// RFC 7628 §3.1: the separator between the key-value pairs of OAUTHBEARER; XOAUTH2 uses it too.
constexpr char kvsep = '\x01';

/// Overwrites memory that held a secret before it is given back.
void wipe(char *data, std::size_t size) {
    if (data != nullptr && size > 0) {
        explicit_bzero(data, size);
    }
}

void wipe(std::string &text) {
    wipe(text.data(), text.size());
    text.clear();
}

/// A buffer that GNU SASL allocated: wiped, then given back to it.
struct LibraryBuffer {
    char *data = nullptr;
    std::size_t size = 0;

    LibraryBuffer() = default;
    LibraryBuffer(const LibraryBuffer &) = delete;
    LibraryBuffer &operator=(const LibraryBuffer &) = delete;
    ~LibraryBuffer() {
        wipe(data, size);
        gsasl_free(data);
    }
    std::string_view view() const { return {data, size}; }
};

std::string toBase64(std::string_view raw) {
    if (raw.empty()) {
        return {};
    }
    LibraryBuffer encoded;
    const int code = gsasl_base64_to(raw.data(), raw.size(), &encoded.data, &encoded.size);
    if (code != GSASL_OK) {
        throw LoginError(std::string("a response could not be encoded: ") + gsasl_strerror(code));
    }
    return std::string(encoded.view());
}

/// The challenge decoded; nothing when it is not base64.
std::optional<std::string> fromBase64(std::string_view challenge) {
    if (challenge.empty()) {
        return std::string();
    }
    LibraryBuffer decoded;
    if (gsasl_base64_from(challenge.data(), challenge.size(), &decoded.data, &decoded.size) !=
        GSASL_OK) {
        return std::nullopt;
    }
    return std::string(decoded.view());
}

std::string upperCase(std::string_view text) {
    std::string upper(text);
    for (char &c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return upper;
}

bool isTokenCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::strchr("-._~+/", c) != nullptr;
}

/// RFC 6750 §2.1: b64token = 1*( ALPHA / DIGIT / "-" / "." / "_" / "~" / "+" / "/" ) *"=".
bool isBearerToken(std::string_view token) {
    std::size_t end = token.size();
    while (end > 0 && token[end - 1] == '=') {
        --end;
    }
    return end > 0 && std::all_of(token.begin(), token.begin() + end, isTokenCharacter);
}

/// RFC 7628 §3.1: gs2-header, then host, port and auth, each ended by kvsep, then kvsep.
std::string oauthBearerMessage(std::string_view user, std::string_view token, std::string_view host,
                               std::uint16_t port) {
    std::string message;
    // Room for all of it at once, so that no copy of the token is left behind by a reallocation.
    message.reserve(64 + 3 * user.size() + host.size() + token.size());
    message += "n,a=";
    // RFC 5801 §4: in a saslname "," and "=" are written "=2C" and "=3D".
    for (const char c : user) {
        if (c == ',') {
            message += "=2C";
        } else if (c == '=') {
            message += "=3D";
        } else {
            message += c;
        }
    }
    message += ',';
    message += kvsep;
    message += "host=";
    message += host;
    message += kvsep;
    message += "port=";
    message += std::to_string(port);
    message += kvsep;
    message += "auth=Bearer ";
    message += token;
    message += kvsep;
    message += kvsep;
    return message;
}

/// user=USER kvsep auth=Bearer TOKEN kvsep kvsep, as Google and Microsoft document XOAUTH2.
std::string xoauth2Message(std::string_view user, std::string_view token) {
    std::string message;
    message.reserve(32 + user.size() + token.size());
    message += "user=";
    message += user;
    message += kvsep;
    message += "auth=Bearer ";
    message += token;
    message += kvsep;
    message += kvsep;
    return message;
}

std::string encodeAndWipe(std::string &raw) {
    try {
        std::string encoded = toBase64(raw);
        wipe(raw);
        return encoded;
    } catch (...) {
        wipe(raw);
        throw;
    }
}

} // namespace

void GsaslLogin::ContextDeleter::operator()(Gsasl *context) const {
    gsasl_done(context);
}

GsaslLogin::GsaslLogin() {
    Gsasl *context = nullptr;
    const int code = gsasl_init(&context);
    if (code != GSASL_OK) {
        throw LoginError(std::string("GNU SASL could not start: ") + gsasl_strerror(code));
    }
    context_.reset(context);
    for (const Mechanism &mechanism : knownMechanisms) {
        if (mechanism.speaker != Speaker::Library ||
            gsasl_client_support_p(context, mechanism.name) != 0) {
            supported_.push_back(&mechanism);
        }
    }
}

GsaslLogin::~GsaslLogin() {
    endSession();
    wipe(bearerMessage_);
}

std::vector<std::string> GsaslLogin::mechanisms() const {
    std::vector<std::string> names;
    for (const Mechanism *mechanism : supported_) {
        names.emplace_back(mechanism->name);
    }
    return names;
}

void GsaslLogin::start(const std::string &mechanism, const std::string &user,
                       const std::string &secret, const std::string &host, std::uint16_t port) {
    fail();
    const std::string name = upperCase(mechanism);
    const auto found = std::find_if(supported_.begin(), supported_.end(),
                                    [&](const Mechanism *known) { return name == known->name; });
    if (found == supported_.end()) {
        throw LoginError("this program cannot log in with " + name);
    }
    if (user.empty()) {
        throw LoginError("a login needs a user name");
    }
    const Mechanism &chosen = **found;
    switch (chosen.speaker) {
    case Speaker::Library: {
        // GNU SASL takes C strings: a NUL would silently cut the text short.
        if (user.find('\0') != std::string::npos) {
            throw LoginError("the user name holds a NUL character");
        }
        if (secret.find('\0') != std::string::npos) {
            throw LoginError("the password holds a NUL character");
        }
        const int started = gsasl_client_start(context_.get(), chosen.name, &session_);
        if (started != GSASL_OK) {
            session_ = nullptr;
            throw LoginError(chosen.name + std::string(" could not start: ") +
                             gsasl_strerror(started));
        }
        if (gsasl_property_set(session_, GSASL_AUTHID, user.c_str()) != GSASL_OK ||
            gsasl_property_set(session_, GSASL_PASSWORD, secret.c_str()) != GSASL_OK) {
            endSession();
            throw LoginError(chosen.name + std::string(" could not start: out of memory"));
        }
        break;
    }
    case Speaker::OAuthBearer:
    case Speaker::XOAuth2: {
        if (exchange::hasControl(user)) {
            throw LoginError("the user name holds a control character");
        }
        if (exchange::hasControl(host)) {
            throw LoginError("the host name holds a control character");
        }
        if (!isBearerToken(secret)) {
            throw LoginError("the bearer token is empty or holds a character that a token "
                             "cannot have (RFC 6750 §2.1)");
        }
        std::string message = chosen.speaker == Speaker::OAuthBearer
                                  ? oauthBearerMessage(user, secret, host, port)
                                  : xoauth2Message(user, secret);
        bearerMessage_ = encodeAndWipe(message);
        break;
    }
    }
    mechanism_ = &chosen;
    stage_ = Stage::Started;
    steps_ = 0;
}

std::optional<std::string> GsaslLogin::initialResponse() {
    if (stage_ != Stage::Started) {
        throw LoginError("the initial response belongs before the first challenge of a login");
    }
    if (!mechanism_->clientFirst) {
        return std::nullopt;
    }
    std::string response =
        mechanism_->speaker == Speaker::Library ? stepLibrary({}) : takeBearerMessage();
    if (response.empty()) {
        return "=";
    }
    return response;
}

std::string GsaslLogin::respond(std::string_view challenge) {
    if (stage_ == Stage::Idle) {
        throw LoginError("a challenge came when no login was going on");
    }
    if (mechanism_->speaker != Speaker::Library) {
        return respondWithBearer(challenge);
    }
    if (stage_ == Stage::Finished || stage_ == Stage::Refused) {
        fail();
        throw LoginError("the server sent a challenge after the " + std::string(mechanism_->name) +
                         " login had ended");
    }
    if (steps_ >= mechanism_->mostSteps) {
        const std::string name = mechanism_->name;
        fail();
        throw LoginError("the server sent more challenges than a " + name + " login takes");
    }
    const std::optional<std::string> input = fromBase64(challenge);
    if (!input) {
        const std::string name = mechanism_->name;
        fail();
        throw LoginError("the server's " + name + " challenge is not base64");
    }
    return stepLibrary(*input);
}

bool GsaslLogin::finished() const {
    return stage_ == Stage::Finished;
}

std::string GsaslLogin::stepLibrary(std::string_view input) {
    LibraryBuffer output;
    const int code = gsasl_step(session_, input.data(), input.size(), &output.data, &output.size);
    ++steps_;
    if (code != GSASL_OK && code != GSASL_NEEDS_MORE) {
        const std::string reason = refusal(code);
        fail();
        throw LoginError(reason);
    }
    std::string response;
    try {
        response = toBase64(output.view());
    } catch (...) {
        fail();
        throw;
    }
    if (code == GSASL_OK) {
        // The client's side is done: nothing more needs the password.
        endSession();
        stage_ = Stage::Finished;
    } else {
        stage_ = Stage::Talking;
    }
    return response;
}

std::string GsaslLogin::refusal(int code) const {
    const std::string name = mechanism_->name;
    if (code == GSASL_MECHANISM_PARSE_ERROR) {
        return "the server's " + name + " challenge is malformed";
    }
    // SCRAM's second step reads the server's first message, its third the server's signature
    // (RFC 5802 §5): the two checks that tell a server that knows the password.
    if (code == GSASL_AUTHENTICATION_ERROR && name == "SCRAM-SHA-256" && steps_ == 2) {
        return "the server's SCRAM-SHA-256 nonce does not extend the client's (RFC 5802 §5.1)";
    }
    if (code == GSASL_AUTHENTICATION_ERROR && name == "SCRAM-SHA-256" && steps_ == 3) {
        return "the server's SCRAM-SHA-256 signature is wrong: it has not proved that it knows "
               "the password";
    }
    return name + " failed: " + gsasl_strerror(code);
}

std::string GsaslLogin::respondWithBearer(std::string_view challenge) {
    const std::string name = mechanism_->name;
    const std::optional<std::string> decoded = fromBase64(challenge);
    if (!decoded) {
        fail();
        throw LoginError("the server's " + name + " challenge is not base64");
    }
    switch (stage_) {
    case Stage::Started:
        // AUTH went without the initial response: the server asks for it with an empty
        // challenge (RFC 4954 §4).
        if (decoded->empty()) {
            return takeBearerMessage();
        }
        break;
    case Stage::Finished:
        // The server refused the token and says why (RFC 7628 §3.2.2); it ends with a failure
        // once the client has answered: "\x01" for OAUTHBEARER (§3.2.3), an empty line for
        // XOAUTH2.
        stage_ = Stage::Refused;
        return mechanism_->speaker == Speaker::OAuthBearer ? toBase64("\x01") : std::string();
    case Stage::Idle:
    case Stage::Talking:
    case Stage::Refused:
        break;
    }
    fail();
    throw LoginError("the server sent an unexpected " + name + " challenge");
}

std::string GsaslLogin::takeBearerMessage() {
    // Moved out, so that the caller holds the only copy.
    std::string message = std::move(bearerMessage_);
    wipe(bearerMessage_);
    stage_ = Stage::Finished;
    return message;
}

void GsaslLogin::endSession() {
    if (session_ == nullptr) {
        return;
    }
    // GNU SASL frees its properties without overwriting them. These hold the password or stand
    // in for it (SCRAM keeps its salted password and the keys drawn from it), so they are
    // overwritten here first, as the last user of the session.
    for (const Gsasl_property property : {GSASL_PASSWORD, GSASL_SCRAM_SALTED_PASSWORD,
                                          GSASL_SCRAM_SERVERKEY, GSASL_SCRAM_STOREDKEY}) {
        if (const char *value = gsasl_property_fast(session_, property)) {
            wipe(const_cast<char *>(value), std::strlen(value));
        }
        gsasl_property_free(session_, property);
    }
    gsasl_finish(session_);
    session_ = nullptr;
}

void GsaslLogin::fail() {
    endSession();
    wipe(bearerMessage_);
    stage_ = Stage::Idle;
}

} // namespace sasl
