#include "message_text.h"

#include "mime_decode.h"
#include "utf8.h"

#include "exchange/commands.h"
#include "exchange/form1.h"
#include "exchange/testing/fakes.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace fuzzing {
namespace {

// RFC 5322 §2.1.1 and RFC 5321 §4.5.3.1.6: 998 octets a line, CR LF not counted.
constexpr std::size_t kMaxLine = 998;
constexpr std::size_t kMaxAddress = 254;
// How a refusal names the field it refuses.
constexpr std::string_view kFieldNames[] = {"(the sender ", "(the recipient ", "(the subject "};

// The body as it must come back: every CR LF, bare LF and bare CR made CR LF (RFC 5321 §2.3.8).
std::string withCrLfLineEnds(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else if (text[i] == '\n') {
            out += "\r\n";
        } else {
            out += text[i];
        }
    }
    return out;
}

bool hasCrLfNul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool hasControl(std::string_view text) {
    for (const char c : text) {
        const auto code = static_cast<unsigned char>(c);
        if (code < 0x20 || code == 0x7f)
            return true;
    }
    return false;
}

bool isLetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// An address of the plainest kind, which no reading of RFC 5321 §4.1.2 refuses: a local part of
// letters, digits and "_", "+", "-" in dot-separated runs, "@", and labels of letters and digits
// with hyphens inside, dot-separated.
bool isPlainAddress(std::string_view text) {
    const std::size_t at = text.find('@');
    if (at == std::string_view::npos)
        return false;
    const auto runs = [](std::string_view part, bool domain) {
        std::size_t start = 0;
        while (true) {
            const std::size_t dot = std::min(part.find('.', start), part.size());
            const std::string_view run = part.substr(start, dot - start);
            if (run.empty() || run.size() > 63)
                return false;
            for (const char c : run)
                if (!isLetterOrDigit(c) && c != '-' && (domain || (c != '_' && c != '+')))
                    return false;
            if (domain && (run.front() == '-' || run.back() == '-'))
                return false;
            if (dot == part.size())
                return true;
            start = dot + 1;
        }
    };
    return runs(text.substr(0, at), false) && runs(text.substr(at + 1), true);
}

// The path in a MAIL or RCPT command, between the "<" after `verb` and its ">"; nothing when the
// command is not that.
std::optional<std::string_view> pathOf(std::string_view command, std::string_view verb) {
    if (!command.starts_with(verb) || !command.substr(verb.size()).starts_with("<"))
        return std::nullopt;
    command.remove_prefix(verb.size() + 1);
    for (const std::string_view end : {">\r\n", "> BODY=8BITMIME\r\n"})
        if (command.ends_with(end))
            return command.substr(0, command.size() - end.size());
    return std::nullopt;
}

bool isNonAscii(char c) {
    return static_cast<unsigned char>(c) >= 0x80;
}

bool isPrintableAscii(std::string_view text) {
    for (const char c : text) {
        const auto code = static_cast<unsigned char>(c);
        if ((code < 0x20 && c != '\t') || code >= 0x7f)
            return false;
    }
    return true;
}

// The body in parts of one size, as a file gives it: every cut falls somewhere.
class SplitBody final : public exchange::BodySource {
public:
    SplitBody(std::string_view text, std::size_t partSize)
        : text_(text)
        , partSize_(partSize) {}

    exchange::BodyFacts facts() override { return exchange::bodyFacts(text_); }
    void rewind() override { offset_ = 0; }
    std::string_view next() override {
        const std::string_view part = text_.substr(offset_, partSize_);
        offset_ += part.size();
        return part;
    }

private:
    std::string_view text_;
    std::size_t partSize_;
    std::size_t offset_ = 0;
};

struct Header {
    std::string name;
    std::string value; // unfolded, without the ": " after the name
};

// A display name as a reader shows it: quoted strings without their quotes, and a quoted-pair
// as the character it quotes (RFC 5322 §3.2.4).
std::string shownName(std::string_view phrase) {
    std::string name;
    bool quoted = false;
    for (std::size_t i = 0; i < phrase.size(); ++i) {
        if (phrase[i] == '"')
            quoted = !quoted;
        else if (phrase[i] == '\\' && quoted && i + 1 < phrase.size())
            name += phrase[++i];
        else
            name += phrase[i];
    }
    return name;
}

// An address header in ASCII names the field's mailboxes in order, separated by commas
// (RFC 5322 §3.4): each as typed, or with its display name in encoded-words that give back the
// name as a reader shows it, where that name is not printable ASCII or holds "=?".
std::string addressHeaderProblem(std::string_view value, std::string_view typed) {
    if (!isPrintableAscii(value))
        return "is not printable ASCII";
    const std::vector<std::string> sent = exchange::splitAddressList(value);
    const std::vector<std::string> given = exchange::splitAddressList(typed);
    if (sent.size() != given.size())
        return "names " + std::to_string(sent.size()) + " mailboxes, not " +
               std::to_string(given.size());
    std::string joined;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        joined += (i == 0 ? "" : ", ") + sent[i];
        if (sent[i] == given[i])
            continue;
        const exchange::MailboxParts parts = exchange::mailboxParts(given[i]);
        const std::string name = shownName(parts.displayName);
        if (isPrintableAscii(name) && name.find("=?") == std::string::npos)
            return "changes mailbox " + std::to_string(i + 1) + ", whose name is plain ASCII";
        try {
            if (decodeEncodedWords(sent[i]) != name + " " + std::string(parts.address))
                return "does not give back mailbox " + std::to_string(i + 1);
        } catch (const std::invalid_argument &error) {
            return std::string("mailbox ") + std::to_string(i + 1) + ": " + error.what();
        }
    }
    if (joined != value)
        return "does not separate its mailboxes with \", \"";
    return {};
}

} // namespace

std::string checkSentMessage(std::string_view message, const SentFields &fields,
                             bool eightBitDeclared) {
    if (!message.ends_with("\r\n.\r\n"))
        return "the message text does not end with CR LF . CR LF";
    // Lines, CR LF ends only; undo the dot-stuffing (RFC 5321 §4.5.2) on the way.
    std::string unstuffed;
    std::size_t lineNumber = 0;
    std::string_view rest = message;
    while (!rest.empty()) {
        ++lineNumber;
        const std::size_t end = rest.find("\r\n");
        if (end == std::string_view::npos)
            return "line " + std::to_string(lineNumber) + " has no CR LF";
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 2);
        if (line.find_first_of("\r\n") != std::string_view::npos)
            return "bare CR or LF in line " + std::to_string(lineNumber);
        if (line == ".") {
            if (!rest.empty())
                return "a line \".\" before the end, at line " + std::to_string(lineNumber);
            break;
        }
        if (line.starts_with("."))
            line.remove_prefix(1);
        // RFC 5321 §4.5.3.1.6: the dot doubled for transparency does not count.
        if (line.size() > kMaxLine)
            return "line " + std::to_string(lineNumber) + " has " + std::to_string(line.size()) +
                   " octets";
        unstuffed.append(line).append("\r\n");
    }

    const std::size_t headerEnd = unstuffed.find("\r\n\r\n");
    if (headerEnd == std::string::npos)
        return "no blank line after the header";
    const std::string_view headerBlock = std::string_view(unstuffed).substr(0, headerEnd + 2);
    const std::string_view body = std::string_view(unstuffed).substr(headerEnd + 4);

    // The header: each line a "Name: value" or the continuation of one (RFC 5322 §2.2).
    std::vector<Header> headers;
    for (std::string_view block = headerBlock; !block.empty();) {
        const std::size_t end = block.find("\r\n");
        const std::string_view line = block.substr(0, end);
        block.remove_prefix(end + 2);
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            if (headers.empty())
                return "the header starts with a continuation line";
            headers.back().value += line;
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return "header line without a name: \"" + std::string(line.substr(0, 60)) + "\"";
        Header header{std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))};
        if (header.value.starts_with(" "))
            header.value.erase(0, 1);
        headers.push_back(std::move(header));
    }
    static constexpr std::array<std::string_view, 9> names{
        "X-Mailer",     "FROM",         "TO",
        "SUBJECT",      "Date",         "Message-ID",
        "MIME-Version", "Content-Type", "Content-Transfer-Encoding"};
    if (headers.size() != names.size())
        return std::to_string(headers.size()) + " header fields, not " +
               std::to_string(names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        if (headers[i].name != names[i])
            return "header field " + std::to_string(i + 1) + " is \"" + headers[i].name +
                   "\", not \"" + std::string(names[i]) + "\"";
    if (std::string problem = addressHeaderProblem(headers[1].value, fields.from); !problem.empty())
        return "the FROM header " + problem;
    if (std::string problem = addressHeaderProblem(headers[2].value, fields.to); !problem.empty())
        return "the TO header " + problem;
    // As typed (folded at most) only when it is printable ASCII without "=?", which a reader
    // could take for the start of an encoded-word; otherwise RFC 2047 encoded-words, which must
    // give it back.
    if (headers[3].value == fields.subject) {
        if (!isPrintableAscii(fields.subject) || fields.subject.find("=?") != std::string::npos)
            return "a subject that is not printable ASCII, or holds \"=?\", goes out as typed";
    } else {
        try {
            if (decodeEncodedWords(headers[3].value) != fields.subject)
                return "the SUBJECT header's encoded-words do not give back the subject";
        } catch (const std::invalid_argument &error) {
            return std::string("the SUBJECT header: ") + error.what();
        }
    }
    if (headers[7].value != "text/plain; charset=UTF-8")
        return "Content-Type " + headers[7].value;

    const std::string expected = withCrLfLineEnds(fields.body) + "\r\n\r\n";
    const std::string &encoding = headers[8].value;
    std::string decoded;
    if (encoding == "7bit" || encoding == "8bit") {
        // RFC 2045 §2.7, §2.8: no NUL; 7bit data is ASCII.
        for (const char c : body) {
            if (c == '\0')
                return "NUL in a " + encoding + " body";
            if (encoding == "7bit" && static_cast<unsigned char>(c) >= 0x80)
                return "an octet over 127 in a 7bit body";
        }
        if (encoding == "8bit" && !eightBitDeclared)
            return "an 8bit body without BODY=8BITMIME (RFC 6152)";
        decoded = std::string(body);
    } else if (encoding == "quoted-printable") {
        try {
            decoded = decodeQuotedPrintable(body);
        } catch (const std::invalid_argument &error) {
            return std::string("the body: ") + error.what();
        }
    } else {
        return "Content-Transfer-Encoding " + encoding;
    }
    if (decoded != expected)
        return "the body does not come back: " + std::to_string(decoded.size()) +
               " octets instead of " + std::to_string(expected.size());
    if (encoding != "8bit" && eightBitDeclared)
        return "BODY=8BITMIME declared for a " + encoding + " body";
    return {};
}

std::string checkMessageText(std::string_view input) {
    if (input.empty())
        return {};
    const bool announce8Bit = (static_cast<unsigned char>(input[0]) & 1) != 0;
    // The other bits of the first octet: the body whole, or in parts of 1 to 127 octets.
    const std::size_t partSize = static_cast<unsigned char>(input[0]) >> 1;
    std::array<std::string, 4> parts;
    std::size_t part = 0;
    for (const char c : input.substr(1)) {
        if (static_cast<unsigned char>(c) == 0xFF && part < 3)
            ++part;
        else
            parts[part] += c;
    }
    for (std::string &text : parts)
        text = toWellFormedUtf8(text);
    const auto &[from, to, subject, body] = parts;

    exchange::testing::FakeControls controls;
    exchange::testing::FakeSocket socket;
    exchange::testing::FixedEnvironment environment;
    controls.fields = {{exchange::Field::From, from},
                       {exchange::Field::To, to},
                       {exchange::Field::Subject, subject},
                       {exchange::Field::Data, body},
                       {exchange::Field::Server, "mail.example.com"}};
    SplitBody splitBody(body, partSize);
    if (partSize != 0)
        controls.bodySource = &splitBody;
    exchange::Form1 form(controls, socket, environment);

    // A server that takes everything, every recipient of a list too; each reply goes out once
    // the command before it is sent, and answers that command.
    const auto replyTo = [announce8Bit](std::string_view command) -> std::string {
        if (command.empty())
            return "220 mail.example.com ESMTP\r\n";
        if (command.starts_with("EHLO "))
            return announce8Bit ? "250-mail.example.com\r\n250 8BITMIME\r\n"
                                : "250 mail.example.com\r\n";
        if (command.starts_with("MAIL FROM:"))
            return "250 sender ok\r\n";
        if (command.starts_with("RCPT TO:"))
            return "250 recipient ok\r\n";
        if (command == "DATA\r\n")
            return "354 go ahead\r\n";
        if (command == "QUIT\r\n")
            return "221 bye\r\n";
        return "250 queued\r\n";
    };
    // Greeting, EHLO, MAIL, DATA, the text and QUIT, one RCPT for each recipient, and room.
    const std::size_t maxReplies = 16 + exchange::splitAddressList(to).size();
    // The message text may go out in several pieces, all sent while the exchange handles the
    // 354; what one reply made the exchange send counts as one command.
    std::vector<std::string> commands;
    const auto collectCommand = [&](std::size_t sentBefore) {
        if (socket.sent.size() == sentBefore)
            return;
        std::string command;
        for (std::size_t i = sentBefore; i < socket.sent.size(); ++i)
            command += socket.sent[i];
        commands.push_back(std::move(command));
    };
    try {
        form.cmdSend_Click();
        form.wsk1_Connect();
        for (std::size_t i = 0; i < maxReplies && form.running(); ++i) {
            if (commands.size() != i)
                return std::to_string(commands.size()) + " commands sent after " +
                       std::to_string(i) + " replies";
            const std::size_t sentBefore = socket.sent.size();
            socket.queue(replyTo(commands.empty() ? std::string_view() : commands.back()));
            form.wsk1_DataArrival();
            collectCommand(sentBefore);
        }
    } catch (const std::exception &error) {
        return std::string("a handler let an exception out: ") + error.what();
    }
    if (form.running())
        return "the exchange still runs after QUIT's reply";

    if (controls.outcomes.size() != 1)
        return std::to_string(controls.outcomes.size()) + " endings";
    // A CR, LF or NUL must be refused, and so must a control character in an address and an
    // empty recipient. Fields that hold the plainest addresses (or no sender: the null
    // reverse-path) within the length of a path (RFC 5321 §4.5.3.1.3: 256 octets with its
    // angle brackets) must be taken; whatever else is not an RFC 5321 address may be refused.
    const bool mustRefuse = hasCrLfNul(from) || hasCrLfNul(to) || hasCrLfNul(subject) ||
                            hasControl(from) || hasControl(to) || to.empty();
    const bool mustTake = !hasCrLfNul(subject) && (from.empty() || isPlainAddress(from)) &&
                          isPlainAddress(to) && from.size() <= kMaxAddress &&
                          to.size() <= kMaxAddress;
    if (controls.outcomes[0] == exchange::Outcome::FieldRefused) {
        if (mustTake)
            return "fields refused that can be sent: " + controls.log.substr(0, 200);
        const bool named = std::any_of(std::begin(kFieldNames), std::end(kFieldNames),
                                       [&controls](std::string_view name) {
                                           return controls.log.find(name) != std::string::npos;
                                       });
        if (!named)
            return "the refusal names no field: " + controls.log.substr(0, 200);
        for (const std::string &sent : commands)
            if (sent.find_first_of(std::string_view("\r\n\0", 3)) != sent.size() - 2)
                return "a command carried a CR, LF or NUL of a field";
        return {};
    }
    // RFC 6531: a UTF-8 address goes to no server that does not offer SMTPUTF8, and this one
    // does not; the exchange may end on that before it reads a field it would refuse, as long
    // as no MAIL went out.
    const bool international = std::any_of(from.begin(), from.end(), isNonAscii) ||
                               std::any_of(to.begin(), to.end(), isNonAscii);
    if (controls.outcomes[0] == exchange::Outcome::PermanentFailure && international &&
        controls.log.find("needs SMTPUTF8 (RFC 6531), which the server does not offer") !=
            std::string::npos) {
        for (const std::string &sent : commands)
            if (sent.starts_with("MAIL FROM:"))
                return "MAIL went out with an address that needs SMTPUTF8";
        return {};
    }
    if (mustRefuse)
        return "a field with CR, LF or NUL was not refused";
    if (controls.outcomes[0] != exchange::Outcome::Complete)
        return "the exchange failed with these fields: " +
               controls.log.substr(controls.log.size() > 200 ? controls.log.size() - 200 : 0);
    // EHLO, MAIL, one RCPT for each recipient of the list, DATA, the message text, QUIT.
    const std::size_t recipients = exchange::splitAddressList(to).size();
    if (recipients == 0 || commands.size() != 5 + recipients)
        return std::to_string(commands.size()) + " commands sent for " +
               std::to_string(recipients) + " recipients";
    // The envelope's paths are addresses taken from the fields: nothing else on their lines.
    const auto mailPath = pathOf(commands[1], "MAIL FROM: ");
    if (!mailPath)
        return "MAIL is not a path in angle brackets";
    // Only the sender's may be empty: the null reverse-path.
    if (!mailPath->empty() && mailPath->find('@') == std::string_view::npos)
        return "the MAIL path is not an address";
    std::vector<std::pair<std::string_view, std::string_view>> paths{{*mailPath, from}};
    for (std::size_t i = 0; i < recipients; ++i) {
        const auto rcptPath = pathOf(commands[2 + i], "RCPT TO: ");
        if (!rcptPath)
            return "RCPT is not a path in angle brackets";
        if (rcptPath->find('@') == std::string_view::npos)
            return "the RCPT path is not an address";
        paths.emplace_back(*rcptPath, to);
    }
    for (const auto &[path, field] : paths) {
        if (hasControl(path) || !isPrintableAscii(path))
            return "a path holds a control character or is not ASCII";
        if (field.find(path) == std::string_view::npos)
            return "a path is not the address typed in its field";
    }
    const bool eightBitDeclared = commands[1].ends_with(" BODY=8BITMIME\r\n");
    if (eightBitDeclared && !announce8Bit)
        return "BODY=8BITMIME to a server that did not announce it";
    return checkSentMessage(commands[3 + recipients], {from, to, subject, body}, eightBitDeclared);
}

} // namespace fuzzing
