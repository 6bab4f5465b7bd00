#include "exchange/dialogue.h"

#include <array>
#include <stdexcept>
#include <string>

namespace exchange {

namespace {

using Limits = ReplyLimits;
using enum Step;

// The whole dialogue (RFC 5321 §3.3, §4.1.4; limits from §4.5.3.2). EHLO refused for good
// falls back to HELO for servers older than ESMTP; the reply to QUIT is not judged, since the
// server has taken the message by then. What follows EHLO or HELO (STARTTLS, AUTH or MAIL)
// depends on what the server offers and what the user asks for; what follows the handshake
// on whether TLS began the connection. The handshake waits for the socket, with the limit of
// a command.
constexpr Outcome refused = Outcome::PermanentFailure;
constexpr std::array<StepRule, 12> rules = {{
    // step, sends, expects, limit, accepted, 5xx, 5xx ends as, awaiting, refused, lStep
    {Handshake, Command::None, Expected::PositiveCompletion, &Limits::command, Ehlo, Idle,
     Outcome::Untrusted, "TLS handshake", "TLS", false},
    {Greeting, Command::None, Expected::PositiveCompletion, &Limits::greeting, Ehlo, Idle, refused,
     "greeting", "the connection", false},
    {Ehlo, Command::Ehlo, Expected::PositiveCompletion, &Limits::command, Mail, Helo, refused,
     "reply to EHLO", "EHLO", false},
    {Helo, Command::Helo, Expected::PositiveCompletion, &Limits::command, Mail, Idle, refused,
     "reply to HELO", "HELO", false},
    {StartTls, Command::StartTls, Expected::PositiveCompletion, &Limits::command, Handshake, Idle,
     refused, "reply to STARTTLS", "STARTTLS", false},
    // RFC 4954 §4: 334 carries a challenge and keeps the step; 235 ends the login.
    {Auth, Command::Auth, Expected::PositiveCompletion, &Limits::command, Mail, Idle,
     Outcome::LoginFailed, "reply to AUTH", "the login", false},
    {Mail, Command::Mail, Expected::PositiveCompletion, &Limits::command, Rcpt, Idle, refused,
     "reply to MAIL", "MAIL", true},
    {Rcpt, Command::Rcpt, Expected::PositiveCompletion, &Limits::command, Data, Idle, refused,
     "reply to RCPT", "RCPT", true},
    {Data, Command::Data, Expected::PositiveIntermediate, &Limits::data, MessageText, Idle, refused,
     "reply to DATA", "DATA", true},
    {MessageText, Command::MessageText, Expected::PositiveCompletion, &Limits::messageText, Quit,
     Idle, refused, "reply to the message text", "the message", true},
    // RFC 3030 §2: each chunk has its reply; only the last one's says the message was taken.
    {Bdat, Command::None, Expected::PositiveCompletion, &Limits::messageText, MessageText, Idle,
     refused, "reply to BDAT", "the message", true},
    {Quit, Command::Quit, Expected::ClosingChannel, &Limits::quit, Idle, Idle, refused,
     "reply to QUIT", "QUIT", true},
}};

} // namespace

bool waitsForReply(Step step) {
    // A switch, not a list: a step added to the enum and not here is a compiler warning.
    switch (step) {
    case Idle:
    case Connecting:
        return false;
    case Handshake:
    case Greeting:
    case Ehlo:
    case Helo:
    case StartTls:
    case Auth:
    case Mail:
    case Rcpt:
    case Data:
    case MessageText:
    case Bdat:
    case Quit:
        return true;
    }
    return false;
}

const StepRule &ruleOf(Step step) {
    for (const StepRule &rule : rules) {
        if (rule.step == step) {
            return rule;
        }
    }
    // Idle and Connecting wait for no reply: a caller that asks for them is wrong, and no
    // other step's rule would do in their place.
    throw std::logic_error("no rule for step " + std::to_string(static_cast<int>(step)));
}

} // namespace exchange
