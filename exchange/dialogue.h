#pragma once

// The steps of one exchange and, for each step that waits for a reply, the command it sends
// on entering it, the reply it expects and how long it waits.

#include "exchange/commands.h"
#include "exchange/ports.h"
#include "exchange/reply_judge.h"

#include <chrono>
#include <string_view>

namespace exchange {

enum class Step {
    Idle,
    Connecting,
    Handshake, ///< The TLS handshake: it waits for the socket, not for a reply.
    Greeting,
    Ehlo,
    Helo,
    StartTls,
    Auth, ///< The login, from AUTH to its last challenge's answer.
    Mail,
    Rcpt,
    Data,
    MessageText, ///< The message text after DATA, or the last BDAT chunk (RFC 3030).
    Bdat,        ///< A BDAT chunk before the last.
    Quit
};

struct StepRule {
    Step step;
    Command sends;
    Expected expects;
    std::chrono::milliseconds ReplyLimits::*limit;
    /// Where an accepted reply leads; Idle where the exchange then ends as complete.
    Step onAccepted;
    /// Where a 5xx reply leads; Idle where the exchange then fails.
    Step onPermanentRefusal;
    /// How the exchange ends on a 5xx reply that leads nowhere.
    Outcome permanentOutcome;
    /// The reply awaited, as reasons name it ("reply to MAIL").
    std::string_view awaiting;
    /// What a refusal refuses, as reasons name it ("MAIL").
    std::string_view refused;
    /// Whether sending the command raises lStep: the commands from MAIL to QUIT do.
    bool countsInStep;
};

/// Whether the step waits for a reply (the handshake for the socket's): any step but Idle and
/// Connecting.
bool waitsForReply(Step step);

/// The rule of a step that waits, for which waitsForReply() holds; for any other it raises
/// std::logic_error.
const StepRule &ruleOf(Step step);

} // namespace exchange
