#include "exchange/message.h"

#include <algorithm>
#include <array>
#include <cstdint>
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

struct OctetClasses {
    bool nonAscii = false;
    bool nul = false;
};

// The body is looked at when MAIL is composed and again when the message is, each time before
// the first octet of the message can go out: sixteen octets at a time, with no allocation. It
// stops at a NUL, and at a non-ASCII octet when stopAtNonAscii, since either decides the
// encoding.
OctetClasses classifyOctets(std::string_view text, bool stopAtNonAscii) {
    // The compiler's vector of 16 octets: one register on x86-64 (SSE2) and on AArch64,
    // plain words elsewhere.
    using Block = unsigned char __attribute__((vector_size(16)));
    constexpr std::size_t blocksPerRound = 4;
    constexpr std::size_t roundSize = sizeof(Block) * blocksPerRound;
    constexpr std::size_t roundsPerCheck = 64; // 4 KiB between looks at the verdict
    const auto any = [](Block block, std::uint64_t mask) {
        std::uint64_t halves[2];
        std::memcpy(halves, &block, sizeof halves);
        return ((halves[0] | halves[1]) & mask) != 0;
    };
    constexpr std::uint64_t highBits = 0x8080808080808080;
    constexpr std::uint64_t allBits = ~std::uint64_t{0};
    const char *p = text.data();
    std::size_t left = text.size();
    Block high{};
    Block zero{};
    for (std::size_t round = 1; left >= roundSize; ++round) {
        Block b[blocksPerRound];
        std::memcpy(b, p, sizeof b);
        high |= b[0] | b[1] | b[2] | b[3];
        zero |= reinterpret_cast<Block>((b[0] == 0) | (b[1] == 0) | (b[2] == 0) | (b[3] == 0));
        p += roundSize;
        left -= roundSize;
        if (round % roundsPerCheck == 0 &&
            (any(zero, allBits) || (stopAtNonAscii && any(high, highBits)))) {
            return {any(high, highBits), any(zero, allBits)};
        }
    }
    bool nonAscii = any(high, highBits);
    bool nul = any(zero, allBits);
    for (; left > 0 && !nul; --left, ++p) {
        nonAscii = nonAscii || (static_cast<unsigned char>(*p) & 0x80) != 0;
        nul = *p == '\0';
    }
    return {nonAscii, nul};
}

// Whether some line is longer than limit octets; line ends of every kind count. Each round
// finds the last line end within limit + 1 octets of the start of a line: when there is none,
// that line is too long; otherwise the next line starts after it. With short lines a round
// skips nearly limit octets at once.
bool hasLineOver(std::string_view text, std::size_t limit) {
    const char *start = text.data();
    const char *const end = start + text.size();
    while (static_cast<std::size_t>(end - start) > limit) {
        const char *const windowEnd = start + limit + 1;
        const auto *last = static_cast<const char *>(memrchr(start, '\n', limit + 1));
        const char *const tail = last == nullptr ? start : last + 1;
        if (const auto *carriageReturn = static_cast<const char *>(
                memrchr(tail, '\r', static_cast<std::size_t>(windowEnd - tail)));
            carriageReturn != nullptr) {
            last = carriageReturn;
        }
        if (last == nullptr) {
            return true;
        }
        start = last + 1;
    }
    return false;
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

TransferEncoding chooseTransferEncoding(std::string_view body, bool eightBitAllowed) {
    const OctetClasses octets = classifyOctets(body, !eightBitAllowed);
    if (octets.nul || (octets.nonAscii && !eightBitAllowed) || hasLineOver(body, maxLineLength)) {
        return TransferEncoding::QuotedPrintable;
    }
    return octets.nonAscii ? TransferEncoding::EightBit : TransferEncoding::SevenBit;
}

bool isEightBitBody(std::string_view body) {
    const OctetClasses octets = classifyOctets(body, false);
    return octets.nonAscii && !octets.nul && !hasLineOver(body, maxLineLength);
}

BodyEncoder::BodyEncoder(std::string_view body, TransferEncoding encoding, bool stuff)
    : text_(body)
    , encoding_(encoding)
    , stuff_(stuff) {}

void BodyEncoder::takeLine() {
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
    line_ = text_.substr(start_, end - start_);
    lastLine_ = end == text_.size();
    start_ = end + 1;
    if (!lastLine_ && text_[end] == '\r' && start_ < text_.size() && text_[start_] == '\n') {
        ++start_;
    }
    offset_ = 0;
    column_ = 0;
    inLine_ = true;
}

bool BodyEncoder::write(std::string &out, std::size_t until) {
    if (done_) {
        return true;
    }
    do {
        if (!inLine_) {
            takeLine();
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

std::string normaliseLineEnds(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    BodyEncoder(text, TransferEncoding::SevenBit, false).write(out, unlimited);
    return out;
}

std::string quotedPrintable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    BodyEncoder(text, TransferEncoding::QuotedPrintable, false).write(out, unlimited);
    return out;
}

std::string dotStuff(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    BodyEncoder(text, TransferEncoding::SevenBit, true).write(out, unlimited);
    return out;
}

std::string subjectHeader(std::string_view subject) {
    if (isPrintableAscii(subject)) {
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

std::string localDate(std::time_t moment) {
    std::tm local{};
    localtime_r(&moment, &local);
    return rfc5322Date(local, local.tm_gmtoff);
}

MessageWriter::MessageWriter(const MessageFields &fields, std::size_t pieceSize)
    : fields_(fields)
    , encoding_(chooseTransferEncoding(fields.body, fields.eightBitAllowed))
    , pieceSize_(pieceSize)
    , nextSize_(pieceSize / 8)
    , body_(fields.body, encoding_, true) {}

void MessageWriter::next(std::string &piece) {
    piece.clear();
    switch (stage_) {
    case Stage::Header: {
        // Enough for a piece and the one encoded line that may take it past its size, or
        // for the whole text when that is shorter; a long subject grows it.
        const std::size_t header = 512 + fields_.from.size() + fields_.to.size() +
                                   2 * fields_.subject.size() + fields_.date.size() +
                                   fields_.messageId.size();
        piece.reserve(
            std::min(pieceSize_, header + fields_.body.size() + fields_.body.size() / 16) +
            2 * maxLineLength);
        appendHeaderLines(piece);
        stage_ = Stage::Body;
        break;
    }
    case Stage::Body:
        break;
    case Stage::Done:
        return;
    }
    if (body_.write(piece, nextSize_)) {
        piece.append("\r\n\r\n.\r\n");
        stage_ = Stage::Done;
    }
    nextSize_ = std::min(pieceSize_, 2 * nextSize_);
}

void MessageWriter::appendHeaderLines(std::string &out) const {
    appendHeader(out, "X-Mailer: Tarnwick v0.1b ;)", "");
    appendHeader(out, "FROM: ", fields_.from);
    appendHeader(out, "TO: ", fields_.to);
    out.append(subjectHeader(fields_.subject));
    appendHeader(out, "Date: ", fields_.date);
    out.append("Message-ID: <").append(fields_.messageId).append(">").append(lineEnd);
    appendHeader(out, "MIME-Version: 1.0", "");
    appendHeader(out, "Content-Type: text/plain; charset=UTF-8", "");
    appendHeader(out, "Content-Transfer-Encoding: ", describe(encoding_));
    out.append(lineEnd);
}

std::string composeMessage(const MessageFields &fields) {
    MessageWriter writer(fields, unlimited);
    std::string text;
    writer.next(text);
    return text;
}

} // namespace exchange
