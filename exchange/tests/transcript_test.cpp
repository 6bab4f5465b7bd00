// The exchange driven through fakes by server transcripts. Each transcript lists what the
// server does and what the client must send and log; it is played with the server's bytes
// whole, one byte at a time and split at every offset, and must give the same commands, the
// same log and the same outcome each time.

#include "exchange/form1.h"
#include "exchange/testing/fakes.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace exchange {
namespace {

using testing::FakeControls;
using testing::FakeSocket;
using testing::FixedEnvironment;

enum class Kind {
    Server,       // bytes from the server that make a reply, logged as ">" + shown
    Unlogged,     // bytes from the server that are never logged
    Glued,        // bytes that arrive together with the last piece of the bytes before them,
                  // logged as ">" + shown where shown is given
    Client,       // a command the client must send, logged as shown
    Log,          // a text the client must log, such as its last one
    Connect,      // the socket reports the connection; the client logs "OK!" CR LF
    LateConnect,  // the socket reports the connection when no exchange waits for it
    Close,        // the server closes the connection
    Error,        // the socket reports an error
    ReplyTimeout, // the wait for a reply runs out
    Watchdog,     // the connect watchdog runs out
};

struct Item {
    Kind kind;
    std::string text;
    std::string shown;
    SocketErrorKind error = SocketErrorKind::Network;
};

Item S(std::string bytes) {
    return {Kind::Server, bytes, bytes};
}
Item S(std::string bytes, std::string shown) {
    return {Kind::Server, bytes, shown};
}
Item Unlogged(std::string bytes) {
    return {Kind::Unlogged, bytes, {}};
}
Item Glued(std::string bytes) {
    return {Kind::Glued, bytes, {}};
}
Item Glued(std::string bytes, std::string shown) {
    return {Kind::Glued, bytes, shown};
}
Item C(std::string command) {
    return {Kind::Client, command, command};
}
Item C(std::string command, std::string shown) {
    return {Kind::Client, command, shown};
}
Item L(std::string text) {
    return {Kind::Log, text, {}};
}
Item Failed(std::string reason) {
    return L("Sending Failed! (" + reason + ")");
}
Item Event(Kind kind) {
    return {kind, {}, {}};
}
Item Error(SocketErrorKind kind, std::string description) {
    return {Kind::Error, description, {}, kind};
}

const Item complete = L("Sending Complete!");

const std::string message = "X-Mailer: Tarnwick v0.1b ;)\r\n"
                            "FROM: alice@example.test\r\n"
                            "TO: bob@example.org\r\n"
                            "SUBJECT: Hello\r\n"
                            "Date: Tue, 02 Jan 2024 03:04:05 +0000\r\n"
                            "Message-ID: <20240102030405.1a2b3c@client.example.test>\r\n"
                            "MIME-Version: 1.0\r\n"
                            "Content-Type: text/plain; charset=UTF-8\r\n"
                            "Content-Transfer-Encoding: 7bit\r\n"
                            "\r\n"
                            "Hi Bob,\r\n"
                            "..\r\n"
                            "Bye\r\n"
                            "\r\n"
                            ".\r\n";

// The message text with another body, as it goes on the wire.
std::string messageWithBody(const std::string &wire) {
    const std::size_t body = message.find("\r\n\r\n") + 4;
    return message.substr(0, body) + wire + "\r\n\r\n.\r\n";
}

const std::map<Field, std::string> defaultFields = {
    {Field::Server, "mx.example.test"}, {Field::From, "alice@example.test"},
    {Field::To, "bob@example.org"},     {Field::Subject, "Hello"},
    {Field::Data, "Hi Bob,\n.\nBye"},
};

const ReplyLimits limits{std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(3),
                         std::chrono::seconds(4), std::chrono::seconds(5)};

// The points of the normal course at which a transcript can branch off: each waits for the
// reply to the command named.
enum class At { Greeting, Ehlo, Helo, Mail, Rcpt, Data, Message, Quit };

std::vector<Item> upTo(At at) {
    std::vector<Item> items = {Event(Kind::Connect)};
    const auto add = [&](std::initializer_list<Item> more) { items.insert(items.end(), more); };
    if (at == At::Greeting) {
        return items;
    }
    add({S("220 mx.example.test ESMTP\r\n"), C("EHLO client.example.test\r\n")});
    if (at == At::Ehlo) {
        return items;
    }
    if (at == At::Helo) {
        add({S("502 5.5.1 Command not implemented\r\n"), C("HELO client.example.test\r\n")});
        return items;
    }
    add({S("250-mx.example.test\r\n250-SIZE 1000000\r\n250 HELP\r\n"),
         C("MAIL FROM: <alice@example.test>\r\n")});
    if (at == At::Mail) {
        return items;
    }
    add({S("250 2.1.0 Ok\r\n"), C("RCPT TO: <bob@example.org>\r\n")});
    if (at == At::Rcpt) {
        return items;
    }
    add({S("250 2.1.5 Ok\r\n"), C("DATA\r\n")});
    if (at == At::Data) {
        return items;
    }
    add({S("354 End data with <CR><LF>.<CR><LF>\r\n"), C(message)});
    if (at == At::Message) {
        return items;
    }
    add({S("250 2.0.0 Ok: queued as 4F2A1\r\n"), C("QUIT\r\n")});
    return items;
}

// The text with its first `from` made `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

std::vector<Item> operator+(std::vector<Item> items, std::initializer_list<Item> more) {
    items.insert(items.end(), more);
    return items;
}

struct Transcript {
    std::string name;
    std::vector<Item> items;
    Outcome outcome;
    std::map<Field, std::string> fields = {};
};

void PrintTo(const Transcript &row, std::ostream *out) {
    *out << row.name;
}

struct StepCase {
    At at;
    const char *name;
    const char *refused;
    const char *awaiting;
    const char *limit;
};

const StepCase steps[] = {
    {At::Greeting, "Greeting", "the connection", "greeting", "1 s"},
    {At::Ehlo, "Ehlo", "EHLO", "reply to EHLO", "2 s"},
    {At::Helo, "Helo", "HELO", "reply to HELO", "2 s"},
    {At::Mail, "Mail", "MAIL", "reply to MAIL", "2 s"},
    {At::Rcpt, "Rcpt", "RCPT", "reply to RCPT", "2 s"},
    {At::Data, "Data", "DATA", "reply to DATA", "3 s"},
    {At::Message, "Message", "the message", "reply to the message text", "4 s"},
};

std::string repeat(char c, std::size_t count) {
    return std::string(count, c);
}

// A reply of exactly `octets` octets: continuation lines of the longest length and a last
// line that makes up the rest.
std::string replyOf(std::size_t octets) {
    std::string reply;
    const std::string line = "220-" + repeat('x', 2044) + "\r\n";
    while (octets - reply.size() > line.size() + 6) {
        reply += line;
    }
    return reply + "220 " + repeat('y', octets - reply.size() - 6) + "\r\n";
}

std::vector<Transcript> transcripts() {
    const std::string quit = "QUIT\r\n";
    std::vector<Transcript> rows = {
        {"NormalCourse",
         upTo(At::Quit) + std::initializer_list<Item>{S("221 2.0.0 Bye\r\n"), complete},
         Outcome::Complete},
        {"EhloRefusedThenHelo",
         upTo(At::Helo) +
             std::initializer_list<Item>{S("250 mx.example.test\r\n"),
                                         C("MAIL FROM: <alice@example.test>\r\n"), S("250 Ok\r\n"),
                                         C("RCPT TO: <bob@example.org>\r\n"), S("250 Ok\r\n"),
                                         C("DATA\r\n"), S("354 Go ahead\r\n"), C(message),
                                         S("250 Ok\r\n"), C(quit), S("221 Bye\r\n"), complete},
         Outcome::Complete},
        {"MultiLineGreetingAndBareLineFeeds",
         {Event(Kind::Connect), S("220-mx.example.test\n220-no spam\r\n220 ESMTP\n"),
          C("EHLO client.example.test\r\n"), S("250-mx\n250 8BITMIME\n"),
          C("MAIL FROM: <alice@example.test>\r\n"), S("250\n"), C("RCPT TO: <bob@example.org>\r\n"),
          S("251 2.1.5 will forward\r\n"), C("DATA\r\n"), S("354\r\n"), C(message), S("250 Ok\n"),
          C(quit), S("221\n"), complete},
         Outcome::Complete},
        {"CannotVerifyRecipientIsAccepted",
         upTo(At::Rcpt) + std::initializer_list<Item>{S("252 2.1.5 Cannot verify\r\n"),
                                                      C("DATA\r\n"), S("354 Go\r\n"), C(message),
                                                      S("250 Ok\r\n"), C(quit), S("221 Bye\r\n"),
                                                      complete},
         Outcome::Complete},
        {"ControlCharactersAreShownAsQuestionMarks",
         upTo(At::Greeting) +
             std::initializer_list<Item>{
                 S("554 \x1b[2J\x07gone\x7f \xc2\x9b\xff\r\n", "554 ?[2J?gone? ?\xEF\xBF\xBD\r\n"),
                 C(quit), Failed("the server refused the connection (554)")},
         Outcome::PermanentFailure},
        // A bare CR would take a terminal back to the start of the line: "250 ok" would show as
        // the refusal after it.
        {"BareCarriageReturnCannotMakeASuccessLookRefused",
         upTo(At::Mail) +
             std::initializer_list<Item>{
                 S("250 2.1.0 Ok\r550 5.7.1 REJECTED\r\n", "250 2.1.0 Ok?550 5.7.1 REJECTED\r\n"),
                 C("RCPT TO: <bob@example.org>\r\n"), S("250 Ok\r\n"), C("DATA\r\n"),
                 S("354 Go\r\n"), C(message), S("250 Ok\r\n"), C(quit), S("221 Bye\r\n"), complete},
         Outcome::Complete},
        {"BidirectionalControlsInTheGreeting",
         upTo(At::Greeting) +
             std::initializer_list<Item>{S("554 \xE2\x80\xAEtset.elpmaxe.xm\xE2\x81\xA6 no\r\n",
                                           "554 ?tset.elpmaxe.xm? no\r\n"),
                                         C(quit),
                                         Failed("the server refused the connection (554)")},
         Outcome::PermanentFailure},
        // The message text goes out as it is, and is shown safely: escape sequences in a body
        // would retitle or clear the terminal.
        {"ControlCharactersInTheMessageText",
         upTo(At::Data) + std::initializer_list<Item>{S("354 Go\r\n"),
                                                      C(messageWithBody("Hi \x1b]0;title\x07\r\n"
                                                                        "\x1b[2J\x7f\x01\tend"),
                                                        messageWithBody("Hi ?]0;title?\r\n"
                                                                        "?[2J??\tend")),
                                                      S("250 Ok\r\n"), C(quit), S("221 Bye\r\n"),
                                                      complete},
         Outcome::Complete,
         {{Field::Data, "Hi \x1b]0;title\x07\n\x1b[2J\x7f\x01\tend"}}},

        // After the server took the message, nothing can undo the success.
        {"QuitAnsweredOtherwise",
         upTo(At::Quit) + std::initializer_list<Item>{S("500 What?\r\n"), complete},
         Outcome::Complete},
        {"QuitAnsweredWithGarbage",
         upTo(At::Quit) + std::initializer_list<Item>{S("bye!\r\n"), complete}, Outcome::Complete},
        {"QuitAnsweredTwice",
         upTo(At::Quit) +
             std::initializer_list<Item>{S("221 Bye\r\n"), Glued("221 Bye\r\n"), complete},
         Outcome::Complete},
        {"QuitUnanswered",
         upTo(At::Quit) + std::initializer_list<Item>{Event(Kind::ReplyTimeout), complete},
         Outcome::Complete},
        {"QuitAnsweredByClose",
         upTo(At::Quit) + std::initializer_list<Item>{Event(Kind::Close), complete},
         Outcome::Complete},
        {"QuitAnsweredByError",
         upTo(At::Quit) +
             std::initializer_list<Item>{Error(SocketErrorKind::Network, "Connection reset"),
                                         complete},
         Outcome::Complete},

        // 221 only answers QUIT; before the message is taken it is no success.
        {"ClosingGreeting",
         upTo(At::Greeting) +
             std::initializer_list<Item>{S("221 Bye\r\n"),
                                         Failed("the server ended the session before taking the "
                                                "message (221)")},
         Outcome::ProtocolError},
        {"ClosingAtRcpt",
         upTo(At::Rcpt) +
             std::initializer_list<Item>{S("221 Bye\r\n"),
                                         Failed("the server ended the session before taking the "
                                                "message (221)")},
         Outcome::ProtocolError},

        // A reply of a class that its command cannot get.
        {"IntermediateGreeting",
         upTo(At::Greeting) +
             std::initializer_list<Item>{S("354 Hello\r\n"),
                                         Failed("unexpected greeting (354, expected 2xx)")},
         Outcome::ProtocolError},
        {"IntermediateToMail",
         upTo(At::Mail) +
             std::initializer_list<Item>{S("354 Ok\r\n"),
                                         Failed("unexpected reply to MAIL (354, expected "
                                                "2xx)")},
         Outcome::ProtocolError},
        {"CompletionToDataNeverStartsTheMessage",
         upTo(At::Data) +
             std::initializer_list<Item>{S("250 Ok\r\n"),
                                         Failed("unexpected reply to DATA (250, expected "
                                                "3xx)")},
         Outcome::ProtocolError},
        {"IntermediateToTheMessageText",
         upTo(At::Message) + std::initializer_list<Item>{S("354 Again\r\n"),
                                                         Failed("unexpected reply to the message "
                                                                "text (354, expected 2xx)")},
         Outcome::ProtocolError},
        {"PreliminaryReply",
         upTo(At::Ehlo) +
             std::initializer_list<Item>{S("150 Wait\r\n"), Failed("unexpected reply to EHLO (150, "
                                                                   "expected 2xx)")},
         Outcome::ProtocolError},
        {"CodeOutsideEveryClass",
         upTo(At::Mail) +
             std::initializer_list<Item>{S("600 Ok\r\n"),
                                         Failed("unexpected reply to MAIL (600, expected "
                                                "2xx)")},
         Outcome::ProtocolError},

        // Garbage: the log shows what answered before the reason.
        {"WordsForAGreeting",
         upTo(At::Greeting) +
             std::initializer_list<Item>{S("Hello there\r\n"),
                                         Failed("a reply line does not start with a three-digit "
                                                "code")},
         Outcome::ProtocolError},
        {"EmptyLine",
         upTo(At::Mail) +
             std::initializer_list<Item>{S("\r\n"), Failed("a reply line does not start with a "
                                                           "three-digit code")},
         Outcome::ProtocolError},
        {"FourDigitCode",
         upTo(At::Rcpt) + std::initializer_list<Item>{S("2500 Ok\r\n"),
                                                      Failed("a reply line does not start with a "
                                                             "three-digit code")},
         Outcome::ProtocolError},
        {"ShortCode",
         upTo(At::Data) +
             std::initializer_list<Item>{S("35\r\n"), Failed("a reply line does not start with a "
                                                             "three-digit code")},
         Outcome::ProtocolError},
        {"GarbageAfterAContinuation",
         upTo(At::Ehlo) +
             std::initializer_list<Item>{
                 S("250-mx.example.test\r\nSIZE 100\r\n"),
                 Failed("a reply line does not start with a three-digit code")},
         Outcome::ProtocolError},
        {"HttpServer",
         upTo(At::Greeting) +
             std::initializer_list<Item>{S("HTTP/1.0 400 Bad Request\r\n"), Unlogged("\r\n"),
                                         Failed("a reply line does not start with a three-digit "
                                                "code")},
         Outcome::ProtocolError},
        {"LetterForADigit",
         upTo(At::Mail) + std::initializer_list<Item>{S("25O hi\r\n"),
                                                      Failed("a reply line does not start with a "
                                                             "three-digit code")},
         Outcome::ProtocolError},
        {"ControlCharactersInALineThatIsNoReply",
         upTo(At::Greeting) +
             std::initializer_list<Item>{
                 S("\x1b]0;title\x07\xE2\x80\xAE\x1b[2J\r\n", "?]0;title???[2J\r\n"),
                 Failed("a reply line does not start with a three-digit "
                        "code")},
         Outcome::ProtocolError},
        {"ContinuationWithAnotherCode",
         upTo(At::Ehlo) +
             std::initializer_list<Item>{S("250-mx.example.test\r\n251 Ok\r\n"),
                                         Failed("the lines of a reply carry different codes")},
         Outcome::ProtocolError},

        // Limits on a line and on a reply.
        {"LongestLine",
         upTo(At::Greeting) + std::initializer_list<Item>{S("220 " + repeat('x', 2044) + "\r\n"),
                                                          C("EHLO client.example.test\r\n"),
                                                          Event(Kind::Close),
                                                          Failed("the server closed the "
                                                                 "connection")},
         Outcome::TemporaryFailure},
        {"LineOneOctetTooLong",
         upTo(At::Greeting) +
             std::initializer_list<Item>{Unlogged("220 " + repeat('x', 2045) + "\r\n"),
                                         Failed("a reply line is over 2048 octets")},
         Outcome::ProtocolError},
        {"EndlessLine",
         upTo(At::Mail) + std::initializer_list<Item>{Unlogged("250 " + repeat('x', 3000)),
                                                      Failed("a reply line is over 2048 octets")},
         Outcome::ProtocolError},
        {"LargestReply",
         upTo(At::Greeting) + std::initializer_list<Item>{S(replyOf(64 * 1024)),
                                                          C("EHLO client.example.test\r\n"),
                                                          Event(Kind::Close),
                                                          Failed("the server closed the "
                                                                 "connection")},
         Outcome::TemporaryFailure},
        {"ReplyOneOctetTooLarge",
         upTo(At::Greeting) + std::initializer_list<Item>{Unlogged(replyOf(64 * 1024 + 1)),
                                                          Failed("a reply is over 64 KiB")},
         Outcome::ProtocolError},

        // Replies that came before their command.
        {"DataBeforeTheConnect",
         {Unlogged("220 mx.example.test ESMTP\r\n"), Event(Kind::LateConnect),
          L("Failed! (data arrived before the connection was reported)")},
         Outcome::ProtocolError},
        {"PipelinedAfterTheGreeting",
         upTo(At::Greeting) +
             std::initializer_list<Item>{S("220 mx.example.test\r\n"), Glued("250 Ok\r\n"),
                                         Failed("a reply arrived before its command was sent")},
         Outcome::ProtocolError},
        // RFC 5321 §3.8: a server that must shut down may say so at any time.
        {"ClosingAfterTheGreeting",
         upTo(At::Greeting) +
             std::initializer_list<Item>{
                 S("220 mx.example.test\r\n"),
                 Glued("421 4.3.2 Shutting down\r\n", "421 4.3.2 Shutting down\r\n"),
                 Failed("the server is closing the connection (421)")},
         Outcome::TemporaryFailure},
        {"ClosingAfterThe354",
         upTo(At::Data) +
             std::initializer_list<Item>{
                 S("354 Go ahead\r\n"),
                 Glued("421-4.3.2 Shutting\r\n421 down\r\n", "421-4.3.2 Shutting\r\n421 down\r\n"),
                 Failed("the server is closing the connection (421)")},
         Outcome::TemporaryFailure},
        {"PartOfAReplyAfterMail",
         upTo(At::Mail) +
             std::initializer_list<Item>{S("250 Ok\r\n"), Glued("2"),
                                         Failed("a reply arrived before its command was sent")},
         Outcome::ProtocolError},

        {"PipelinedAfterTheMessageWasTaken",
         // Once the message is taken, a reply that came early answers the QUIT that follows.
         upTo(At::Message) + std::initializer_list<Item>{S("250 Ok\r\n"), Glued("221 Bye\r\n"),
                                                         C("QUIT\r\n"), L(">221 Bye\r\n"),
                                                         complete},
         Outcome::Complete},

        // While connecting.
        {"Watchdog",
         {Event(Kind::Watchdog), L("Failed! (no connection within 3 seconds)"),
          Event(Kind::LateConnect), Unlogged("220 late\r\n")},
         Outcome::TemporaryFailure},
        {"HostNotFound",
         {Error(SocketErrorKind::HostNotFound, "Host mx.example.test not found"),
          L("Failed! (Host mx.example.test not found)")},
         Outcome::HostNotFound},
        {"ConnectionRefused",
         {Error(SocketErrorKind::ConnectionRefused, ""), L("Failed! (connection refused)"),
          Event(Kind::Watchdog)},
         Outcome::TemporaryFailure},
        {"ClosedWhileConnecting",
         {Event(Kind::Close), L("Failed! (the server closed the connection)")},
         Outcome::TemporaryFailure},

        // Fields that would break the command or header line carrying them.
        {"SenderWithLineFeed",
         upTo(At::Ehlo) + std::initializer_list<Item>{S("250 Ok\r\n"), C(quit),
                                                      Failed("the sender field holds a CR, LF "
                                                             "or NUL character")},
         Outcome::FieldRefused,
         {{Field::From, "alice@example.test>\nRCPT TO:<eve@example.net"}}},
        {"RecipientWithCarriageReturn",
         upTo(At::Mail) + std::initializer_list<Item>{S("250 Ok\r\n"), C(quit),
                                                      Failed("the recipient field holds a CR, "
                                                             "LF or NUL character")},
         Outcome::FieldRefused,
         {{Field::To, "bob@example.org\r"}}},
        // Addresses that are not RFC 5321 paths: ESMTP parameters on the MAIL line, a tab.
        {"SenderWithParameters",
         upTo(At::Ehlo) + std::initializer_list<Item>{S("250 Ok\r\n"), C(quit),
                                                      Failed("the sender address's domain is "
                                                             "neither a domain name nor an "
                                                             "address literal (RFC 5321 "
                                                             "§4.1.2)")},
         Outcome::FieldRefused,
         {{Field::From, "alice@example.test> RET=HDRS ENVID=x"}}},
        {"RecipientWithTab",
         upTo(At::Mail) + std::initializer_list<Item>{S("250 Ok\r\n"), C(quit),
                                                      Failed("the recipient field holds a "
                                                             "control character")},
         Outcome::FieldRefused,
         {{Field::To, "bob@example.org\t"}}},
        // Display names: the envelope gets the address, the header the whole text.
        {"DisplayNames",
         upTo(At::Ehlo) +
             std::initializer_list<Item>{
                 S("250 mx.example.test\r\n"), C("MAIL FROM: <alice@example.test>\r\n"),
                 S("250 Ok\r\n"), C("RCPT TO: <bob@example.org>\r\n"), S("250 Ok\r\n"),
                 C("DATA\r\n"), S("354 Go ahead\r\n"),
                 C(replaced(replaced(message, "FROM: alice@example.test",
                                     "FROM: Alice Example <alice@example.test>"),
                            "TO: bob@example.org", "TO: \"Bob, the Builder\" <bob@example.org>")),
                 S("250 Ok\r\n"), C(quit), S("221 Bye\r\n"), complete},
         Outcome::Complete,
         {{Field::From, "Alice Example <alice@example.test>"},
          {Field::To, "\"Bob, the Builder\" <bob@example.org>"}}},
        // An empty sender is the null reverse-path.
        {"NullReversePath",
         upTo(At::Ehlo) +
             std::initializer_list<Item>{S("250 mx.example.test\r\n"), C("MAIL FROM: <>\r\n"),
                                         S("250 Ok\r\n"), C("RCPT TO: <bob@example.org>\r\n"),
                                         S("250 Ok\r\n"), C("DATA\r\n"), S("354 Go ahead\r\n"),
                                         C(replaced(message, "FROM: alice@example.test", "FROM: ")),
                                         S("250 Ok\r\n"), C(quit), S("221 Bye\r\n"), complete},
         Outcome::Complete,
         {{Field::From, ""}}},
        // After 354 everything is message text, QUIT included: only closing discards it.
        {"SubjectWithNul",
         upTo(At::Data) +
             std::initializer_list<Item>{S("354 Go\r\n"), Failed("the subject field holds a CR, LF "
                                                                 "or NUL character")},
         Outcome::FieldRefused,
         {{Field::Subject, std::string("Hi\0there", 8)}}},
    };

    for (const StepCase &step : steps) {
        const std::string name = step.name;
        const std::string refused = step.refused;
        if (step.at == At::Ehlo) {
            // 5xx to EHLO is the HELO row above; 4xx is a refusal all the same.
        } else {
            rows.push_back(
                {name + "PermanentRefusal",
                 upTo(step.at) + std::initializer_list<Item>{S("554 5.7.1 No\r\n"), C(quit),
                                                             Failed("the server refused " +
                                                                    refused + " (554)")},
                 Outcome::PermanentFailure});
        }
        rows.push_back(
            {name + "TransientRefusal",
             upTo(step.at) +
                 std::initializer_list<Item>{S("451-4.3.0 Try\r\n451 again later\r\n"), C(quit),
                                             Failed("the server refused " + refused + " (451)")},
             Outcome::TemporaryFailure});
        rows.push_back(
            {name + "ServiceClosing",
             upTo(step.at) +
                 std::initializer_list<Item>{S("421 4.3.2 Shutting down\r\n"),
                                             Failed("the server is closing the connection (421)"),
                                             Event(Kind::Close)},
             Outcome::TemporaryFailure});
        // After the whole message text, its end-of-data line too, the server may have taken
        // the message: whatever ends the wait for its reply, no retry is invited.
        const bool wholeMessageSent = name == "Message";
        const auto noReply = [&](const std::string &reason) {
            return Failed(reason +
                          (wholeMessageSent ? "; the server may have taken the message" : ""));
        };
        const Outcome noReplyOutcome =
            wholeMessageSent ? Outcome::MaybeTaken : Outcome::TemporaryFailure;
        rows.push_back({name + "Close",
                        upTo(step.at) +
                            std::initializer_list<Item>{
                                Event(Kind::Close), noReply("the server closed the connection")},
                        noReplyOutcome});
        rows.push_back(
            {name + "CloseInsideAReply",
             upTo(step.at) +
                 std::initializer_list<Item>{Unlogged("250-Ok\r\n25"), Event(Kind::Close),
                                             noReply("the server closed the connection")},
             noReplyOutcome});
        rows.push_back({name + "Error",
                        upTo(step.at) + std::initializer_list<Item>{Error(SocketErrorKind::Network,
                                                                          "Connection reset"),
                                                                    noReply("Connection reset")},
                        noReplyOutcome});
        rows.push_back(
            {name + "Timeout",
             upTo(step.at) +
                 std::initializer_list<Item>{Event(Kind::ReplyTimeout),
                                             noReply(std::string("timed out waiting for the ") +
                                                     step.awaiting + " (" + step.limit + ")")},
             noReplyOutcome});
    }
    return rows;
}

struct Played {
    std::string log;
    std::vector<std::string> sent;
    std::vector<Outcome> outcomes;
};

// How the bytes of the n-th turn of the server are cut into arrivals.
using Cutter = std::function<std::vector<std::string>(std::size_t turn, const std::string &)>;

class TranscriptTest : public ::testing::TestWithParam<Transcript> {
protected:
    // Plays the transcript and checks the state that every end leaves.
    Played play(const Cutter &cut) {
        const Transcript &row = GetParam();
        FakeControls controls;
        controls.fields = defaultFields;
        for (const auto &[field, text] : row.fields) {
            controls.fields[field] = text;
        }
        FakeSocket socket;
        FixedEnvironment environment;
        Form1 form(controls, socket, environment, limits);
        form.cmdSend_Click();

        std::size_t turn = 0;
        std::string bytes;
        std::string glued;
        const auto deliver = [&] {
            if (bytes.empty() && glued.empty()) {
                return;
            }
            std::vector<std::string> pieces = cut(turn++, bytes);
            if (pieces.empty()) {
                pieces.emplace_back();
            }
            pieces.back() += glued;
            for (const std::string &piece : pieces) {
                socket.queue(piece);
                form.wsk1_DataArrival(static_cast<long>(piece.size()));
            }
            bytes.clear();
            glued.clear();
        };
        for (const Item &item : row.items) {
            switch (item.kind) {
            case Kind::Server:
            case Kind::Unlogged:
                if (!glued.empty()) {
                    deliver();
                }
                bytes += item.text;
                continue;
            case Kind::Glued:
                glued += item.text;
                continue;
            case Kind::Client:
            case Kind::Log:
                // The server's next bytes answer what the client did meanwhile.
                deliver();
                continue;
            case Kind::Connect:
            case Kind::LateConnect:
            case Kind::Close:
            case Kind::Error:
            case Kind::ReplyTimeout:
            case Kind::Watchdog:
                break;
            }
            deliver();
            switch (item.kind) {
            case Kind::Connect:
            case Kind::LateConnect:
                form.wsk1_Connect();
                break;
            case Kind::Close:
                form.wsk1_Close();
                break;
            case Kind::Error:
                form.wsk1_Error(item.error, item.text);
                break;
            case Kind::ReplyTimeout:
                EXPECT_TRUE(controls.replyTimer.has_value()) << "no reply timer runs";
                form.tmrReply_Timer();
                break;
            case Kind::Watchdog:
                form.tmr1_Timer();
                break;
            case Kind::Server:
            case Kind::Unlogged:
            case Kind::Glued:
            case Kind::Client:
            case Kind::Log:
                break;
            }
        }
        deliver();

        EXPECT_FALSE(form.running());
        EXPECT_TRUE(controls.sendEnabled);
        EXPECT_FALSE(controls.watchdogEnabled);
        EXPECT_FALSE(controls.replyTimer.has_value());
        EXPECT_FALSE(socket.open) << "the socket was left open";
        return {controls.log, socket.sent, controls.outcomes};
    }

    static Played expected() {
        const Transcript &row = GetParam();
        Played played;
        played.log = "Connecting to mx.example.test:25... ";
        for (const Item &item : row.items) {
            switch (item.kind) {
            case Kind::Server:
                played.log += ">" + item.shown;
                break;
            case Kind::Client:
                played.log += item.shown;
                played.sent.push_back(item.text);
                break;
            case Kind::Log:
                played.log += item.text;
                break;
            case Kind::Connect:
                played.log += "OK!\r\n";
                break;
            case Kind::Glued:
                played.log += item.shown.empty() ? "" : ">" + item.shown;
                break;
            case Kind::Unlogged:
            case Kind::LateConnect:
            case Kind::Close:
            case Kind::Error:
            case Kind::ReplyTimeout:
            case Kind::Watchdog:
                break;
            }
        }
        played.outcomes = {row.outcome};
        return played;
    }

    void check(const Cutter &cut, const std::string &how) {
        SCOPED_TRACE(how);
        const Played want = expected();
        const Played got = play(cut);
        EXPECT_EQ(got.log, want.log);
        EXPECT_EQ(got.sent, want.sent);
        EXPECT_EQ(got.outcomes, want.outcomes);
    }
};

TEST_P(TranscriptTest, Whole) {
    check([](std::size_t, const std::string &bytes) { return std::vector<std::string>{bytes}; },
          "whole");
}

TEST_P(TranscriptTest, ByteByByte) {
    check(
        [](std::size_t, const std::string &bytes) {
            std::vector<std::string> pieces;
            for (const char c : bytes) {
                pieces.emplace_back(1, c);
            }
            return pieces;
        },
        "byte by byte");
}

// Every offset of every turn; of the few turns longer than a few KiB, the offsets near the
// ends and a sample between.
TEST_P(TranscriptTest, SplitAtEveryOffset) {
    std::vector<std::size_t> lengths;
    play([&](std::size_t, const std::string &bytes) {
        lengths.push_back(bytes.size());
        return std::vector<std::string>{bytes};
    });
    for (std::size_t turn = 0; turn < lengths.size(); ++turn) {
        for (std::size_t at = 1; at < lengths[turn]; ++at) {
            const bool near = at < 300 || lengths[turn] - at < 300 || lengths[turn] < 4096;
            if (!near && at % 251 != 0) {
                continue;
            }
            check(
                [&](std::size_t n, const std::string &bytes) {
                    if (n != turn) {
                        return std::vector<std::string>{bytes};
                    }
                    return std::vector<std::string>{bytes.substr(0, at), bytes.substr(at)};
                },
                "turn " + std::to_string(turn) + " split at " + std::to_string(at));
            if (HasFailure()) {
                return;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Exchange, TranscriptTest, ::testing::ValuesIn(transcripts()),
                         [](const auto &info) { return info.param.name; });

} // namespace
} // namespace exchange
