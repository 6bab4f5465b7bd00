#include "exchange/message.h"

#include "exchange/message_detail.h"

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

// Folds "SUBJECT: " + subject before blanks (RFC 5322 §3.2.2), never leaving a line of blanks
// alone; empty when some line would still be over 998 characters.
std::string foldedSubject(std::string_view subject) {
    std::string out(subjectName);
    std::size_t lineLength = out.size();
    std::size_t i = 0;
    while (i < subject.size()) {
        // A segment: the blanks before a word, and the word.
        std::size_t end = i;
        while (end < subject.size() && isBlank(subject[end])) {
            ++end;
        }
        const bool onlyBlanks = end == subject.size();
        while (end < subject.size() && !isBlank(subject[end])) {
            ++end;
        }
        const std::string_view segment = subject.substr(i, end - i);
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

void appendBase64(std::string &out, std::string_view bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned group = static_cast<unsigned char>(bytes[i]) << 16 |
                               static_cast<unsigned char>(bytes[i + 1]) << 8 |
                               static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[group >> 18];
        out += alphabet[(group >> 12) & 63];
        out += alphabet[(group >> 6) & 63];
        out += alphabet[group & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) {
        return;
    }
    unsigned group = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) {
        group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    }
    out += alphabet[group >> 18];
    out += alphabet[(group >> 12) & 63];
    out += rest == 2 ? alphabet[(group >> 6) & 63] : '=';
    out += '=';
}

// RFC 2047 §2: an encoded-word is at most 75 characters; with "SUBJECT: " in front of the
// first one a line stays within 78. 42 octets make 56 characters of base64, 68 with "=?UTF-8?B?"
// and "?=".
constexpr std::size_t encodedWordOctets = 42;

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

std::string encodedSubject(std::string_view subject) {
    std::string out(subjectName);
    bool first = true;
    while (!subject.empty()) {
        const std::size_t take = characterBoundary(subject, encodedWordOctets);
        if (!first) {
            out.append(lineEnd).append(" ");
        }
        out.append("=?UTF-8?B?");
        appendBase64(out, subject.substr(0, take));
        out.append("?=");
        subject.remove_prefix(take);
        first = false;
    }
    out.append(lineEnd);
    return out;
}

void appendHeader(std::string &out, std::string_view name, std::string_view value) {
    out.append(name).append(value).append(lineEnd);
}

} // namespace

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

MessageWriter::MessageWriter(const MessageFields &fields, const BodyFacts &facts,
                             std::size_t pieceSize)
    : fields_(fields)
    , facts_(facts)
    , encoding_(chooseTransferEncoding(facts, fields.eightBitAllowed))
    , pieceSize_(pieceSize)
    , nextSize_(pieceSize / 8)
    , body_(encoding_, true) {
    if (facts_.size == 0) {
        body_.feed({}, true);
    }
}

void MessageWriter::feed(std::string_view part) {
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
    if (!fits(fedSoFar_.facts(), encoding_)) {
        throw BodyError("the body changed while it was being sent");
    }
    body_.feed(part, fedSoFar_.facts().size == facts_.size);
}

bool MessageWriter::next(std::string &piece) {
    if (!pieceOpen_) {
        piece.clear();
    }
    switch (stage_) {
    case Stage::Header: {
        // Enough for a piece and the one encoded line that may take it past its size, or
        // for the whole text when that is shorter; a long subject grows it.
        const std::size_t header = 512 + fields_.from.size() + fields_.to.size() +
                                   2 * fields_.subject.size() + fields_.date.size() +
                                   fields_.messageId.size() + fields_.charset.size();
        const std::uint64_t body = facts_.size + facts_.size / 16;
        piece.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize_, header + body)) +
                      2 * maxLineLength);
        appendHeaderLines(piece);
        stage_ = Stage::Body;
        break;
    }
    case Stage::Body:
        break;
    case Stage::Done:
        piece.clear();
        return true;
    }
    if (body_.write(piece, nextSize_)) {
        piece.append("\r\n\r\n.\r\n");
        stage_ = Stage::Done;
    } else if (body_.needsPart()) {
        pieceOpen_ = true;
        return false;
    }
    pieceOpen_ = false;
    nextSize_ = std::min(pieceSize_, 2 * nextSize_);
    return true;
}

void MessageWriter::appendHeaderLines(std::string &out) const {
    appendHeader(out, "X-Mailer: Tarnwick v0.1b ;)", "");
    appendHeader(out, "FROM: ", fields_.from);
    appendHeader(out, "TO: ", fields_.to);
    if (!fields_.cc.empty()) {
        appendHeader(out, "CC: ", fields_.cc);
    }
    out.append(detail::subjectHeader(fields_.subject));
    appendHeader(out, "Date: ", fields_.date);
    out.append("Message-ID: <").append(fields_.messageId).append(">").append(lineEnd);
    appendHeader(out, "MIME-Version: 1.0", "");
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
        if (std::string folded = foldedSubject(subject); !folded.empty()) {
            return folded;
        }
    }
    return encodedSubject(subject);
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

std::string composeMessage(const MessageFields &fields, std::string_view body) {
    MessageWriter writer(fields, bodyFacts(body), unlimited);
    std::string text;
    if (!writer.next(text)) {
        writer.feed(body);
        writer.next(text);
    }
    return text;
}

} // namespace detail

} // namespace exchange
