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
// server has taken the message by then.
constexpr std::array<StepRule, 8> rules = {{
    // step, sends, expects, limit, accepted, 5xx, awaiting, refused, lStep
    {Greeting, Command::None, Expected::PositiveCompletion, &Limits::greeting, Ehlo, Idle,
     "greeting", "the connection", false},
    {Ehlo, Command::Ehlo, Expected::PositiveCompletion, &Limits::command, Mail, Helo,
     "reply to EHLO", "EHLO", false},
    {Helo, Command::Helo, Expected::PositiveCompletion, &Limits::command, Mail, Idle,
     "reply to HELO", "HELO", false},
    {Mail, Command::Mail, Expected::PositiveCompletion, &Limits::command, Rcpt, Idle,
     "reply to MAIL", "MAIL", true},
    {Rcpt, Command::Rcpt, Expected::PositiveCompletion, &Limits::command, Data, Idle,
     "reply to RCPT", "RCPT", true},
    {Data, Command::Data, Expected::PositiveIntermediate, &Limits::data, MessageText, Idle,
     "reply to DATA", "DATA", true},
    {MessageText, Command::MessageText, Expected::PositiveCompletion, &Limits::messageText, Quit,
     Idle, "reply to the message text", "the message", true},
    {Quit, Command::Quit, Expected::ClosingChannel, &Limits::quit, Idle, Idle, "reply to QUIT",
     "QUIT", true},
}};

} // namespace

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
