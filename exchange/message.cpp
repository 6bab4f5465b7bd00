#include "exchange/message.h"

#include "exchange/commands.h"
#include "exchange/log_text.h"
#include "exchange/message_detail.h"
#include "exchange/url_text.h"
#include "exchange/utf8.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>

namespace exchange {

namespace {

constexpr std::string_view lineEnd = "\r\n";
// RFC 5322 §2.1.1: a line SHOULD stay within 78 characters and MUST within 998.
constexpr std::size_t preferredLineLength = 78;
constexpr std::size_t maxLineLength = 998;
// RFC 2045 §6.7 (5): encoded lines are at most 76 characters.
constexpr std::size_t maxQuotedPrintableLine = 76;

constexpr std::string_view subjectName = "SUBJECT: ";

// An output limit that is never reached: the whole text at once.
constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

// Appends one line of the body as it goes on the wire, dot-stuffed.
void appendStuffed(std::string &out, std::string_view line) {
    if (!line.empty() && line.front() == '.') {
        out += '.';
    }
    out.append(line);
}

bool isQuotedPrintableLiteral(unsigned char c) {
    return (c >= 33 && c <= 60) || (c >= 62 && c <= 126);
}

// Appends the quoted-printable form of the line from octet `from` on, dot-stuffed line by
// line, without its line end. `column` is where the encoded line stands and is kept up to
// date. Stops at the first soft break after which out holds `until` octets or more: the
// encoded line then stands at column 0, so a call from the octet returned goes on exactly as
// if it had not stopped. Returns line.size() when the line is done.
std::size_t appendQuotedPrintable(std::string &out, std::string_view line, std::size_t from,
                                  std::size_t &column, bool stuff, std::size_t until) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (std::size_t i = from; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        const bool last = i + 1 == line.size();
        // A blank at the end of an encoded line would be taken for padding and dropped.
        const bool literal = isQuotedPrintableLiteral(c) || ((c == ' ' || c == '\t') && !last);
        const std::size_t width = literal ? 1 : 3;
        // Room for the "=" of a soft break stays free unless nothing follows on this line.
        const std::size_t limit = last ? maxQuotedPrintableLine : maxQuotedPrintableLine - 1;
        if (column + width > limit) {
            out.append("=");
            out.append(lineEnd);
            column = 0;
            if (out.size() >= until) {
                return i;
            }
        }
        if (column == 0 && stuff && c == '.') {
            out += '.';
        }
        if (literal) {
            out += static_cast<char>(c);
        } else {
            out += '=';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
        column += width;
    }
    return line.size();
}

bool isPrintableAscii(std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u >= 0x7F) {
            return false;
        }
    }
    return true;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Folds prefix + value before blanks (RFC 5322 §3.2.2), never leaving a line of blanks alone;
// empty when some line would still be over 998 characters.
std::string folded(std::string_view prefix, std::string_view value) {
    std::string out(prefix);
    std::size_t lineLength = out.size();
    std::size_t i = 0;
    while (i < value.size()) {
        // A segment: the blanks before a word, and the word.
        std::size_t end = i;
        while (end < value.size() && isBlank(value[end])) {
            ++end;
        }
        const bool onlyBlanks = end == value.size();
        while (end < value.size() && !isBlank(value[end])) {
            ++end;
        }
        const std::string_view segment = value.substr(i, end - i);
        const bool foldable = i > 0 && isBlank(segment.front()) && !onlyBlanks;
        if (foldable && lineLength + segment.size() > preferredLineLength) {
            out.append(lineEnd);
            lineLength = 0;
        }
        out.append(segment);
        lineLength += segment.size();
        if (lineLength > maxLineLength) {
            return {};
        }
        i = end;
    }
    out.append(lineEnd);
    return out;
}

// Appends the base64 of `count` octets (RFC 2045 §6.8), padded with "=".
void appendBase64(std::string &out, const unsigned char *bytes, std::size_t count) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t start = out.size();
    out.resize(start + (count + 2) / 3 * 4);
    char *to = out.data() + start;
    std::size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        const unsigned group =
            unsigned{bytes[i]} << 16 | unsigned{bytes[i + 1]} << 8 | bytes[i + 2];
        *to++ = alphabet[group >> 18];
        *to++ = alphabet[(group >> 12) & 63];
        *to++ = alphabet[(group >> 6) & 63];
        *to++ = alphabet[group & 63];
    }
    const std::size_t rest = count - i;
    if (rest == 0) {
        return;
    }
    unsigned group = unsigned{bytes[i]} << 16;
    if (rest == 2) {
        group |= unsigned{bytes[i + 1]} << 8;
    }
    *to++ = alphabet[group >> 18];
    *to++ = alphabet[(group >> 12) & 63];
    *to++ = rest == 2 ? alphabet[(group >> 6) & 63] : '=';
    *to = '=';
}

void appendBase64(std::string &out, std::string_view bytes) {
    appendBase64(out, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

// RFC 2047 §2: an encoded-word is at most 75 characters. Each holds as many octets as let the
// first line stay within 78 with the header's name in front: 42 octets after "SUBJECT: " make
// 56 characters of base64, 68 with "=?UTF-8?B?" and "?=". A name too long for even one
// character puts every word on a line of its own.
constexpr std::size_t encodedWordFrame = 12; // "=?UTF-8?B?" and "?="
constexpr std::size_t maxEncodedWordOctets = 45;

std::size_t encodedWordOctets(std::size_t prefix) {
    const std::size_t room = preferredLineLength - std::min(prefix, preferredLineLength);
    const std::size_t octets = room > encodedWordFrame ? (room - encodedWordFrame) / 4 * 3 : 0;
    return std::min(octets, maxEncodedWordOctets);
}

// RFC 2047 §5 (3): each encoded-word holds whole characters.
std::size_t characterBoundary(std::string_view text, std::size_t at) {
    if (at >= text.size()) {
        return text.size();
    }
    std::size_t boundary = at;
    while (boundary > 0 && at - boundary < 3 &&
           (static_cast<unsigned char>(text[boundary]) & 0xC0) == 0x80) {
        --boundary;
    }
    return boundary == 0 || (static_cast<unsigned char>(text[boundary]) & 0xC0) == 0x80 ? at
                                                                                        : boundary;
}

// prefix + value as encoded-words in UTF-8 (RFC 2047 §4.1), one word a line.
std::string encoded(std::string_view prefix, std::string_view value) {
    std::size_t octets = encodedWordOctets(prefix.size());
    // A name too long to leave room on its own line: the words start on the next one.
    const bool ownLines = octets < 4;
    std::string out(prefix);
    if (ownLines) {
        while (!out.empty() && out.back() == ' ') {
            out.pop_back();
        }
        octets = encodedWordOctets(1);
    }
    bool first = !ownLines;
    while (!value.empty()) {
        const std::size_t take = characterBoundary(value, octets);
        if (!first) {
            out.append(lineEnd).append(" ");
        }
        out.append("=?UTF-8?B?");
        appendBase64(out, value.substr(0, take));
        out.append("?=");
        value.remove_prefix(take);
        first = false;
    }
    out.append(lineEnd);
    return out;
}

// The display name as a reader shows it: its quoted strings without their quotes and the
// backslashes of their quoted-pairs (RFC 5322 §3.2.4), the rest as typed.
std::string shownName(std::string_view phrase) {
    std::string name;
    bool quoted = false;
    for (std::size_t i = 0; i < phrase.size(); ++i) {
        if (phrase[i] == '"') {
            quoted = !quoted;
        } else if (phrase[i] == '\\' && quoted && i + 1 < phrase.size()) {
            name += phrase[++i];
        } else {
            name += phrase[i];
        }
    }
    return name;
}

void appendHeader(std::string &out, std::string_view name, std::string_view value) {
    out.append(name).append(value).append(lineEnd);
}

// The headers that the writer generates, which one of the user's own replaces; names are
// alike whatever their case (RFC 5322 §1.2.2).
constexpr std::array<std::string_view, 8> generatedNames = {
    "X-Mailer", "From", "To", "Cc", "Reply-To", "Subject", "Date", "Message-ID"};
// The headers that say how the message is built (RFC 2045 §4, §5, §6): the writer's alone.
constexpr std::array<std::string_view, 3> structureNames = {"MIME-Version", "Content-Type",
                                                            "Content-Transfer-Encoding"};

// RFC 5322 §3.6.2, §3.6.3: the headers whose values are lists of addresses.
constexpr std::array<std::string_view, 6> addressHeaderNames = {"From", "Sender", "Reply-To",
                                                                "To",   "Cc",     "Bcc"};

bool isAddressHeader(std::string_view name) {
    return std::any_of(addressHeaderNames.begin(), addressHeaderNames.end(),
                       [name](std::string_view one) { return equalsIgnoringCase(name, one); });
}

// A header of the user's own, with its CR LF. In an address header only the display names may
// go in encoded-words (RFC 2047 §5 (3)): one over the whole value would hide the addresses.
std::string ownHeaderLine(const OwnHeader &own) {
    if (isAddressHeader(own.name) && !isPrintableAscii(own.value)) {
        return detail::addressHeader(std::string(own.name) + ": ", own.value);
    }
    return detail::headerLine(own.name, own.value);
}

// RFC 2045 §5.1: tspecials, which neither a token nor an RFC 2231 attribute-char may be.
bool isTokenSpecial(char c) {
    return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

bool isTokenChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && !isTokenSpecial(c);
}

// RFC 2231 §7: attribute-char, what an extended value carries without "%".
bool isAttributeChar(char c) {
    return isTokenChar(c) && c != '*' && c != '\'' && c != '%';
}

bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// The length of the UTF-8 character at the front of the text, at least 1.
std::size_t characterLength(std::string_view text) {
    const utf8::Sequence sequence = utf8::firstSequence(text);
    return sequence.form == utf8::Form::WellFormed ? sequence.length : 1;
}

void appendPercentEncoded(std::string &out, std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char c : text) {
        if (isAttributeChar(c)) {
            out += c;
            continue;
        }
        const auto u = static_cast<unsigned char>(c);
        out += '%';
        out += hex[u >> 4];
        out += hex[u & 0x0F];
    }
}

// The length of `count` octets in base64, without line ends.
constexpr std::uint64_t base64Characters(std::uint64_t count) {
    return (count + 2) / 3 * 4;
}

} // namespace

std::string headerNameProblem(std::string_view name) {
    if (name.empty()) {
        return "a header needs a name before its \":\"";
    }
    // RFC 5322 §2.2: printable ASCII, 33 to 126, without ":".
    const bool printable = std::all_of(name.begin(), name.end(),
                                       [](char c) { return c > 0x20 && c < 0x7F && c != ':'; });
    if (!printable) {
        return "the header name \"" + sanitiseLineForLog(name) +
               "\" holds a character that is not printable ASCII, or a \":\" (RFC 5322 §2.2)";
    }
    if (name.size() > maxLineLength - 2) {
        return "the header name \"" + std::string(name.substr(0, 40)) +
               "...\" is longer than a line may be (RFC 5322 §2.1.1)";
    }
    for (const std::string_view own : structureNames) {
        if (equalsIgnoringCase(name, own)) {
            return "the " + std::string(own) +
                   " header is this program's own: it says how the message is built";
        }
    }
    return {};
}

std::string headerProblem(std::string_view name, std::string_view value) {
    if (std::string problem = headerNameProblem(name); !problem.empty()) {
        return problem;
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        return "the " + std::string(name) + " header holds a CR, LF or NUL character";
    }
    if (isAddressHeader(name) && !isPrintableAscii(value)) {
        // Its display names go in encoded-words, so each item must be a mailbox whose address
        // is ASCII: an address in UTF-8 goes only in the fields, which ask for SMTPUTF8. Each
        // goes on a line of its own at most, as a field's does.
        for (const std::string &mailbox : splitAddressList(value)) {
            const EnvelopeAddress address = envelopeAddress(Field::To, mailbox);
            if (!address.problem.empty() || address.international ||
                mailbox.size() > maxAddressOctets) {
                return "the " + std::string(name) +
                       " header is not printable ASCII, so it must be a list of mailboxes with "
                       "ASCII addresses (Name <a@b.example>), each at most " +
                       std::to_string(maxAddressOctets) + " octets, and \"" +
                       sanitiseLineForLog(mailbox) + "\" is not one";
            }
        }
    }
    return {};
}

std::string attachmentProblem(std::string_view name, std::string_view contentType) {
    if (name.empty()) {
        return "the attachment has no name";
    }
    for (std::string_view rest = name; !rest.empty();) {
        const utf8::Sequence sequence = utf8::firstSequence(rest);
        if (sequence.form != utf8::Form::WellFormed) {
            return "the attachment's name is not UTF-8";
        }
        const auto first = static_cast<unsigned char>(rest.front());
        const bool control = first < 0x20 || first == 0x7F ||
                             (first == 0xC2 && static_cast<unsigned char>(rest[1]) < 0xA0);
        if (control) {
            // A recipient's program would save the file under a name no one chose.
            return "the attachment \"" + sanitiseLineForLog(name) +
                   "\" has a control character in its name";
        }
        rest.remove_prefix(sequence.length);
    }
    const std::size_t slash = contentType.find('/');
    if (slash == std::string_view::npos || !isToken(contentType.substr(0, slash)) ||
        !isToken(contentType.substr(slash + 1))) {
        return "the content type \"" + sanitiseLineForLog(contentType) + "\" of the attachment \"" +
               sanitiseLineForLog(name) + "\" is not a type/subtype (RFC 2045 §5.1)";
    }
    return {};
}

std::string preparedMessageProblem(const BodyFacts &facts) {
    if (facts.nul) {
        return "the message holds a NUL character, which a message cannot carry as it is (RFC "
               "5322 §3.5)";
    }
    if (facts.longLine) {
        return "the message has a line over 998 octets, which a message cannot carry as it is "
               "(RFC 5322 §2.1.1)";
    }
    return {};
}

std::uint64_t base64Size(std::uint64_t size) {
    const std::uint64_t lines = (size + 56) / 57;
    return base64Characters(size) + (lines > 0 ? 2 * (lines - 1) : 0);
}

void TextSearch::add(std::string_view part) {
    if (found_ || text_.empty() || part.empty()) {
        return;
    }
    const std::size_t keep = text_.size() - 1;
    if (!tail_.empty()) {
        // Where the text may start in the tail and end in this part.
        const std::string joint = tail_ + std::string(part.substr(0, keep));
        found_ = joint.find(text_) != std::string::npos;
    }
    found_ = found_ || memmem(part.data(), part.size(), text_.data(), text_.size()) != nullptr;
    if (part.size() >= keep) {
        tail_.assign(part.substr(part.size() - keep));
    } else {
        tail_.append(part);
        tail_.erase(0, tail_.size() - std::min(tail_.size(), keep));
    }
}

void Base64Encoder::feed(std::string_view part, bool last) {
    text_ = part;
    at_ = 0;
    last_ = last;
}

bool Base64Encoder::write(std::string &out, std::size_t until) {
    if (done_) {
        return true;
    }
    do {
        const unsigned char *line = reinterpret_cast<const unsigned char *>(text_.data()) + at_;
        std::size_t count = lineOctets;
        const std::size_t left = text_.size() - at_;
        if (carriedCount_ == 0 && left >= lineOctets) {
            at_ += lineOctets;
        } else {
            const std::size_t take = std::min(lineOctets - carriedCount_, left);
            if (take > 0) {
                std::memcpy(carried_ + carriedCount_, line, take);
            }
            at_ += take;
            carriedCount_ += take;
            if (carriedCount_ < lineOctets && !last_) {
                return false;
            }
            line = carried_;
            count = carriedCount_;
            carriedCount_ = 0;
        }
        appendBase64(out, line, count);
        // Until the last part, more octets follow: the writer marks as last the part that
        // completes the length looked at.
        if (last_ && at_ >= text_.size()) {
            done_ = true;
            return true;
        }
        out.append(lineEnd);
    } while (out.size() < until);
    return false;
}

const char *describe(TransferEncoding encoding) {
    switch (encoding) {
    case TransferEncoding::SevenBit:
        return "7bit";
    case TransferEncoding::EightBit:
        return "8bit";
    case TransferEncoding::QuotedPrintable:
        return "quoted-printable";
    }
    return "";
}

TransferEncoding chooseTransferEncoding(const BodyFacts &facts, bool eightBitAllowed) {
    if (facts.nul || facts.longLine || (facts.nonAscii && !eightBitAllowed)) {
        return TransferEncoding::QuotedPrintable;
    }
    return facts.nonAscii ? TransferEncoding::EightBit : TransferEncoding::SevenBit;
}

bool isEightBit(const BodyFacts &facts) {
    return chooseTransferEncoding(facts, true) == TransferEncoding::EightBit;
}

bool fits(const BodyFacts &facts, TransferEncoding encoding) {
    switch (encoding) {
    case TransferEncoding::SevenBit:
        return !facts.nonAscii && !facts.nul && !facts.longLine;
    case TransferEncoding::EightBit:
        return !facts.nul && !facts.longLine;
    case TransferEncoding::QuotedPrintable:
        return true;
    }
    return false;
}

BodyEncoder::BodyEncoder(TransferEncoding encoding, bool stuff)
    : encoding_(encoding)
    , stuff_(stuff) {}

void BodyEncoder::feed(std::string_view part, bool last) {
    text_ = part;
    lastPart_ = last;
    start_ = 0;
    lineFeed_ = std::string_view::npos;
    carriageReturn_ = std::string_view::npos;
    noCarriageReturnBefore_ = 0;
}

bool BodyEncoder::needsPart() const {
    return !done_ && !inLine_ && !lastPart_ && start_ >= text_.size();
}

bool BodyEncoder::takeLine() {
    if (lineIsCarried_) {
        carried_.clear();
        lineIsCarried_ = false;
    }
    if (skipLineFeed_ && start_ < text_.size()) {
        start_ += text_[start_] == '\n' ? 1 : 0;
        skipLineFeed_ = false;
    }
    // An LF is looked for from the start of the line to the end of the text, a CR only up to
    // that LF: the line ends at the first of the two. So each octet is searched at most once
    // for each, and the search for a CR never runs far ahead of what is written. (In a text
    // without CRs, a search to its end would hold up the first piece by a scan of the whole
    // body.)
    constexpr std::size_t none = std::string_view::npos;
    const auto find = [this](char c, std::size_t from, std::size_t to) {
        const void *at = from >= to ? nullptr : std::memchr(text_.data() + from, c, to - from);
        return at == nullptr
                   ? to
                   : static_cast<std::size_t>(static_cast<const char *>(at) - text_.data());
    };
    if (lineFeed_ == none || lineFeed_ < start_) {
        lineFeed_ = find('\n', start_, text_.size());
    }
    if (carriageReturn_ != none && carriageReturn_ < start_) {
        carriageReturn_ = none;
        noCarriageReturnBefore_ = start_;
    }
    if (carriageReturn_ == none && noCarriageReturnBefore_ < lineFeed_) {
        const std::size_t found = find('\r', std::max(start_, noCarriageReturnBefore_), lineFeed_);
        if (found < lineFeed_) {
            carriageReturn_ = found;
        } else {
            noCarriageReturnBefore_ = lineFeed_;
        }
    }
    const std::size_t end = std::min(lineFeed_, carriageReturn_);
    const std::string_view inPart = text_.substr(start_, end - start_);
    if (end == text_.size() && !lastPart_) {
        carried_.append(inPart);
        start_ = end;
        return false;
    }
    if (carried_.empty()) {
        line_ = inPart;
    } else {
        carried_.append(inPart);
        line_ = carried_;
        lineIsCarried_ = true;
    }
    lastLine_ = end == text_.size();
    start_ = end + 1;
    if (!lastLine_ && text_[end] == '\r') {
        if (start_ < text_.size()) {
            start_ += text_[start_] == '\n' ? 1 : 0;
        } else {
            skipLineFeed_ = !lastPart_;
        }
    }
    offset_ = 0;
    column_ = 0;
    inLine_ = true;
    return true;
}

bool BodyEncoder::write(std::string &out, std::size_t until) {
    if (done_) {
        return true;
    }
    do {
        if (!inLine_ && !takeLine()) {
            return false;
        }
        switch (encoding_) {
        case TransferEncoding::SevenBit:
        case TransferEncoding::EightBit:
            if (stuff_) {
                appendStuffed(out, line_);
            } else {
                out.append(line_);
            }
            break;
        case TransferEncoding::QuotedPrintable:
            offset_ = appendQuotedPrintable(out, line_, offset_, column_, stuff_, until);
            if (offset_ < line_.size()) {
                return false;
            }
            break;
        }
        inLine_ = false;
        if (lastLine_) {
            done_ = true;
        } else {
            out.append(lineEnd);
        }
    } while (!done_ && out.size() < until);
    return done_;
}

std::string localDate(std::time_t moment) {
    std::tm local{};
    localtime_r(&moment, &local);
    return detail::rfc5322Date(local, local.tm_gmtoff);
}

namespace {

TransferEncoding chosenEncoding(const MessageFields &fields, const BodyFacts &facts) {
    if (fields.prepared) {
        // A message made elsewhere goes as it is; its line ends alone are made CR LF.
        return facts.nonAscii ? TransferEncoding::EightBit : TransferEncoding::SevenBit;
    }
    return chooseTransferEncoding(facts, fields.eightBitAllowed);
}

} // namespace

MessageWriter::MessageWriter(const MessageFields &fields, const BodyFacts &facts,
                             std::size_t pieceSize)
    : fields_(fields)
    , facts_(facts)
    , encoding_(chosenEncoding(fields, facts))
    , pieceSize_(pieceSize)
    , nextSize_(pieceSize / 8)
    , body_(encoding_, !fields.chunked)
    // Quoted-printable cannot hold the boundary, which starts with "=_" (RFC 2045 §6.7).
    , boundarySearch_(fields.attachments.empty() || encoding_ == TransferEncoding::QuotedPrintable
                          ? std::string_view()
                          : fields.boundary) {
    if (facts_.size == 0) {
        body_.feed({}, true);
    }
}

void MessageWriter::feed(std::string_view part) {
    if (stage_ == Stage::Attachment) {
        feedAttachment(part);
        return;
    }
    // The body goes out as it was looked at: MAIL and the header declared what that found
    // (RFC 2045 §2.7, §2.8; RFC 6152), and a body cut short must not pass for a whole one.
    const std::uint64_t left = facts_.size - fedSoFar_.facts().size;
    if (part.empty() && left > 0) {
        throw BodyError("the body changed while it was being sent");
    }
    if (part.size() > left) {
        part = part.substr(0, static_cast<std::size_t>(left));
    }
    fedSoFar_.add(part);
    // RFC 2046 §5.1.1: the boundary must not occur in any of the parts.
    boundarySearch_.add(part);
    if (!fits(fedSoFar_.facts(), encoding_) || boundarySearch_.found()) {
        throw BodyError("the body changed while it was being sent");
    }
    body_.feed(part, fedSoFar_.facts().size == facts_.size);
}

void MessageWriter::feedAttachment(std::string_view part) {
    const AttachmentPart &file = fields_.attachments[attachmentIndex_];
    const std::uint64_t left = file.size - attachmentFed_;
    if (part.empty() && left > 0) {
        throw BodyError("the attachment \"" + std::string(file.name) +
                        "\" changed while it was being sent");
    }
    if (part.size() > left) {
        part = part.substr(0, static_cast<std::size_t>(left));
    }
    attachmentFed_ += part.size();
    attachment_.feed(part, attachmentFed_ == file.size);
}

bool MessageWriter::next(std::string &piece) {
    if (!pieceOpen_) {
        piece.clear();
    }
    switch (stage_) {
    case Stage::Header: {
        // Enough for a piece and the one encoded line that may take it past its size, or
        // for the whole text when that is shorter; a long subject grows it.
        std::uint64_t header = 512 +
                               2 * (fields_.from.size() + fields_.to.size() + fields_.cc.size() +
                                    fields_.replyTo.size() + fields_.subject.size()) +
                               fields_.date.size() + fields_.messageId.size() +
                               fields_.charset.size();
        for (const OwnHeader &own : fields_.headers) {
            header += 2 * (own.name.size() + own.value.size()) + 8;
        }
        std::uint64_t body = facts_.size + facts_.size / 16;
        for (const AttachmentPart &file : fields_.attachments) {
            body += 256 + 4 * file.name.size() + base64Size(file.size);
        }
        piece.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize_, header + body)) +
                      2 * maxLineLength);
        appendHeaderLines(piece);
        stage_ = Stage::Body;
        break;
    }
    case Stage::Body:
    case Stage::Attachment:
        break;
    case Stage::Done:
        piece.clear();
        return true;
    }
    if (stage_ == Stage::Body) {
        if (body_.write(piece, nextSize_)) {
            if (fields_.prepared) {
                // As it is: the message's last line gets the line end it may lack, nothing more.
                piece.append(body_.endedWithLineEnd() ? "" : "\r\n");
                piece.append(fields_.chunked ? "" : ".\r\n");
                stage_ = Stage::Done;
            } else if (fields_.attachments.empty()) {
                piece.append(fields_.chunked ? "\r\n\r\n" : "\r\n\r\n.\r\n");
                stage_ = Stage::Done;
            } else {
                appendAfterPart(piece);
            }
        } else if (body_.needsPart()) {
            pieceOpen_ = true;
            return false;
        }
    }
    while (stage_ == Stage::Attachment && piece.size() < nextSize_) {
        if (attachment_.write(piece, nextSize_)) {
            appendAfterPart(piece);
        } else if (attachment_.needsPart()) {
            pieceOpen_ = true;
            return false;
        }
    }
    pieceOpen_ = false;
    nextSize_ = std::min(pieceSize_, 2 * nextSize_);
    return true;
}

void MessageWriter::appendAfterPart(std::string &out) {
    const std::size_t next = stage_ == Stage::Body ? 0 : attachmentIndex_ + 1;
    // RFC 2046 §5.1.1: the CR LF before a delimiter belongs to the delimiter, so each part
    // holds exactly its text.
    out.append(lineEnd).append("--").append(fields_.boundary);
    if (next == fields_.attachments.size()) {
        out.append("--").append(lineEnd).append(fields_.chunked ? "" : ".\r\n");
        stage_ = Stage::Done;
        return;
    }
    out.append(lineEnd);
    const AttachmentPart &file = fields_.attachments[next];
    // RFC 2045 §6.4: a message or multipart entity is never in base64, which every file goes
    // in here; as the octets it is, such a file is application/octet-stream.
    const bool composite = startsWithIgnoringCase(file.contentType, "message/") ||
                           startsWithIgnoringCase(file.contentType, "multipart/");
    appendHeader(out, "Content-Type: ",
                 composite ? std::string_view("application/octet-stream") : file.contentType);
    appendHeader(out, "Content-Transfer-Encoding: base64", "");
    out.append(detail::contentDisposition(file.name));
    out.append(lineEnd);
    stage_ = Stage::Attachment;
    attachmentIndex_ = next;
    attachmentFed_ = 0;
    attachment_ = Base64Encoder{};
    if (file.size == 0) {
        attachment_.feed({}, true);
    }
}

bool MessageWriter::appendOwnHeaders(std::string &out, std::string_view name) const {
    bool any = false;
    for (const OwnHeader &own : fields_.headers) {
        if (equalsIgnoringCase(own.name, name)) {
            out.append(ownHeaderLine(own));
            any = true;
        }
    }
    return any;
}

void MessageWriter::appendHeaderLines(std::string &out) const {
    if (fields_.prepared) {
        // The message's own header follows, in the body; these go before it.
        if (!fields_.prepared->hasDate) {
            appendHeader(out, "Date: ", fields_.date);
        }
        if (!fields_.prepared->hasMessageId) {
            out.append("Message-ID: <").append(fields_.messageId).append(">").append(lineEnd);
        }
        return;
    }
    if (!appendOwnHeaders(out, "X-Mailer")) {
        appendHeader(out, "X-Mailer: Tarnwick v0.1b ;)", "");
    }
    if (!appendOwnHeaders(out, "From")) {
        out.append(detail::addressHeader("FROM: ", fields_.from));
    }
    if (!appendOwnHeaders(out, "To")) {
        out.append(detail::addressHeader("TO: ", fields_.to));
    }
    // A list of separators alone names nobody, and an empty list is no header (RFC 5322 §3.4).
    if (!appendOwnHeaders(out, "Cc") && !splitAddressList(fields_.cc).empty()) {
        out.append(detail::addressHeader("CC: ", fields_.cc));
    }
    if (!appendOwnHeaders(out, "Reply-To") && !splitAddressList(fields_.replyTo).empty()) {
        out.append(detail::addressHeader("Reply-To: ", fields_.replyTo));
    }
    if (!appendOwnHeaders(out, "Subject")) {
        out.append(detail::subjectHeader(fields_.subject));
    }
    if (!appendOwnHeaders(out, "Date")) {
        appendHeader(out, "Date: ", fields_.date);
    }
    if (!appendOwnHeaders(out, "Message-ID")) {
        out.append("Message-ID: <").append(fields_.messageId).append(">").append(lineEnd);
    }
    for (const OwnHeader &own : fields_.headers) {
        const bool generated = std::any_of(
            generatedNames.begin(), generatedNames.end(),
            [&own](std::string_view name) { return equalsIgnoringCase(own.name, name); });
        if (!generated) {
            out.append(ownHeaderLine(own));
        }
    }
    appendHeader(out, "MIME-Version: 1.0", "");
    if (!fields_.attachments.empty()) {
        out.append("Content-Type: multipart/mixed; boundary=\"")
            .append(fields_.boundary)
            .append("\"")
            .append(lineEnd);
        // RFC 2045 §6.4: a multipart entity is 7bit unless a part of it is 8bit.
        if (encoding_ == TransferEncoding::EightBit) {
            appendHeader(out, "Content-Transfer-Encoding: 8bit", "");
        }
        out.append(lineEnd);
        out.append("--").append(fields_.boundary).append(lineEnd);
    }
    appendHeader(out, "Content-Type: text/plain; charset=", fields_.charset);
    appendHeader(out, "Content-Transfer-Encoding: ", describe(encoding_));
    out.append(lineEnd);
}

namespace detail {

namespace {

std::string encodedWhole(std::string_view text, TransferEncoding encoding, bool stuff) {
    std::string out;
    out.reserve(text.size());
    BodyEncoder encoder(encoding, stuff);
    encoder.feed(text, true);
    encoder.write(out, unlimited);
    return out;
}

} // namespace

TransferEncoding chooseTransferEncoding(std::string_view body, bool eightBitAllowed) {
    return exchange::chooseTransferEncoding(bodyFacts(body), eightBitAllowed);
}

bool isEightBitBody(std::string_view body) {
    return isEightBit(bodyFacts(body));
}

std::string normaliseLineEnds(std::string_view text) {
    return encodedWhole(text, TransferEncoding::SevenBit, false);
}

std::string quotedPrintable(std::string_view text) {
    return encodedWhole(text, TransferEncoding::QuotedPrintable, false);
}

std::string dotStuff(std::string_view text) {
    return encodedWhole(text, TransferEncoding::SevenBit, true);
}

std::string subjectHeader(std::string_view subject) {
    // RFC 2047 §5: "=?" in text as typed could start what a reader decodes as an encoded-word,
    // and shows instead of what was typed; encoded itself, the subject reads back as typed.
    if (isPrintableAscii(subject) && subject.find("=?") == std::string_view::npos) {
        if (std::string line = folded(subjectName, subject); !line.empty()) {
            return line;
        }
    }
    return encoded(subjectName, subject);
}

std::string addressHeader(std::string_view prefix, std::string_view list) {
    std::string out(prefix);
    std::size_t lineStart = 0;
    bool lineHasWord = false;
    // RFC 5322 §3.2.2: a header folds at the blank between two words.
    const auto appendWord = [&](std::string_view word, std::string_view after = {}) {
        if (lineHasWord) {
            if (out.size() - lineStart + 1 + word.size() + after.size() > preferredLineLength) {
                out.append(lineEnd);
                lineStart = out.size();
            }
            out += ' ';
        }
        out.append(word).append(after);
        lineHasWord = true;
    };
    const std::vector<std::string> mailboxes = splitAddressList(list);
    for (std::size_t i = 0; i < mailboxes.size(); ++i) {
        // RFC 5322 §3.4: commas separate the mailboxes; a semicolon would end a group.
        const std::string_view separator = i + 1 < mailboxes.size() ? "," : "";
        const MailboxParts parts = mailboxParts(mailboxes[i]);
        const std::string shown = shownName(parts.displayName);
        if (isPrintableAscii(shown) && shown.find("=?") == std::string_view::npos) {
            appendWord(mailboxes[i], separator);
            continue;
        }
        // RFC 2047 §5 (3): encoded-words may stand for the display name, a phrase; the address
        // keeps its form, which is in UTF-8 only where SMTPUTF8 carries it (RFC 6532 §3.2).
        for (std::string_view rest = shown; !rest.empty();) {
            // RFC 2047 §2: each word as long as the room left on its line allows, or a whole
            // line's worth on the next one.
            std::size_t octets = encodedWordOctets(out.size() - lineStart + (lineHasWord ? 1 : 0));
            if (octets < 4) {
                octets = encodedWordOctets(1);
            }
            const std::size_t take = characterBoundary(rest, octets);
            std::string word = "=?UTF-8?B?";
            appendBase64(word, rest.substr(0, take));
            word.append("?=");
            appendWord(word);
            rest.remove_prefix(take);
        }
        appendWord(parts.address, separator);
    }
    out.append(lineEnd);
    return out;
}

std::string headerLine(std::string_view name, std::string_view value) {
    const std::string prefix = std::string(name) + ": ";
    if (isPrintableAscii(value)) {
        if (std::string line = folded(prefix, value); !line.empty()) {
            return line;
        }
    }
    return encoded(prefix, value);
}

std::string contentDisposition(std::string_view name) {
    const std::string_view start = "Content-Disposition: attachment";
    // RFC 2047 §5: readers decode "=?" in a quoted name as an encoded-word, as in a subject.
    if (isPrintableAscii(name) && name.find('\t') == std::string_view::npos &&
        name.find("=?") == std::string_view::npos) {
        std::string line(start);
        line.append("; filename=\"");
        for (const char c : name) {
            // RFC 2045 §5.1, RFC 5322 §3.2.4: a quoted-pair for the two that end or escape.
            if (c == '"' || c == '\\') {
                line += '\\';
            }
            line += c;
        }
        line += '"';
        if (line.size() <= preferredLineLength) {
            return line.append(lineEnd);
        }
    }
    // RFC 2231 §4: the name in UTF-8, percent-encoded; in sections (§3), each on a line of its
    // own, when one line would not hold it. A section holds whole characters, so that a reader
    // that decodes section by section gets each one whole.
    std::string value = "UTF-8''";
    appendPercentEncoded(value, name);
    std::string line = std::string(start) + "; filename*=" + value;
    if (line.size() <= preferredLineLength) {
        return line.append(lineEnd);
    }
    line = " filename*=" + value;
    if (line.size() <= preferredLineLength) {
        return std::string(start).append(";").append(lineEnd).append(line).append(lineEnd);
    }
    std::string out(start);
    std::size_t section = 0;
    while (!name.empty()) {
        const std::string prefix = " filename*" + std::to_string(section) + "*=";
        std::string text = section == 0 ? "UTF-8''" : "";
        const std::size_t empty = text.size();
        // Room for the ";" that a section after it puts at the end of the line.
        const std::size_t room = preferredLineLength - 1 - prefix.size();
        do {
            std::string character;
            const std::size_t length = characterLength(name);
            appendPercentEncoded(character, name.substr(0, length));
            if (text.size() + character.size() > room && text.size() > empty) {
                break;
            }
            text += character;
            name.remove_prefix(length);
        } while (!name.empty());
        out.append(";").append(lineEnd).append(prefix).append(text);
        ++section;
    }
    return out.append(lineEnd);
}

std::string rfc5322Date(const std::tm &local, long utcOffsetSeconds) {
    static constexpr std::array<const char *, 7> days = {"Sun", "Mon", "Tue", "Wed",
                                                         "Thu", "Fri", "Sat"};
    static constexpr std::array<const char *, 12> months = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const char sign = utcOffsetSeconds < 0 ? '-' : '+';
    const long offsetMinutes = (utcOffsetSeconds < 0 ? -utcOffsetSeconds : utcOffsetSeconds) / 60;
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                  days.at(static_cast<std::size_t>(local.tm_wday) % 7), local.tm_mday,
                  months.at(static_cast<std::size_t>(local.tm_mon) % 12), local.tm_year + 1900,
                  local.tm_hour, local.tm_min, local.tm_sec, sign, offsetMinutes / 60,
                  offsetMinutes % 60);
    return text.data();
}

std::string composeMessage(const MessageFields &fields, std::string_view body,
                           std::span<const std::string_view> files) {
    MessageWriter writer(fields, bodyFacts(body), unlimited);
    std::string text;
    // Each source is fed whole, once: the writer asks for each at most once.
    for (std::size_t asked = 0; !writer.next(text) && asked <= files.size(); ++asked) {
        const std::size_t source = writer.source();
        writer.feed(source == 0 ? body : files[source - 1]);
    }
    return text;
}

} // namespace detail

} // namespace exchange
