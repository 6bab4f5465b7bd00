#pragma once

// Judges a reply against the command it answers, by the first digit of its code
// (RFC 5321 §4.2.1, §4.3.2).

namespace exchange {

/// What the command being answered may get when all goes well.
enum class Expected {
    PositiveCompletion,   ///< 2yz: the greeting, EHLO, HELO, MAIL, RCPT, the message text.
    PositiveIntermediate, ///< 3yz: DATA.
    ClosingChannel,       ///< 221: QUIT.
};

enum class Verdict {
    Accepted,
    TransientRefusal, ///< 4yz other than 421: the server refused for now.
    PermanentRefusal, ///< 5yz: the server refused for good.
    ServiceClosing,   ///< 421: the server is closing the connection.
    SessionEnded,     ///< 221 where it does not answer QUIT.
    WrongClass,       ///< A code that the command cannot get.
};

Verdict judge(int code, Expected expected);

/// The class of codes that the command may get, as written in a reason ("2xx").
const char *describe(Expected expected);

} // namespace exchange
