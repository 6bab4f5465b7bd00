#include "exchange/body_scan.h"

#include <cstring>

namespace exchange {

namespace {

// RFC 5322 §2.1.1: a line MUST stay within 998 characters.
constexpr std::size_t maxLineLength = 998;

bool hasNonAscii(std::string_view text) {
    unsigned char seen = 0;
    for (const char c : text) {
        seen |= static_cast<unsigned char>(c);
    }
    return (seen & 0x80) != 0;
}

// The last line end of any kind in [from, to), or nullptr.
const char *lastLineEnd(const char *from, const char *to) {
    const std::size_t size = static_cast<std::size_t>(to - from);
    const auto *lineFeed = static_cast<const char *>(memrchr(from, '\n', size));
    const char *const tail = lineFeed == nullptr ? from : lineFeed + 1;
    const auto *carriageReturn =
        static_cast<const char *>(memrchr(tail, '\r', static_cast<std::size_t>(to - tail)));
    return carriageReturn != nullptr ? carriageReturn : lineFeed;
}

} // namespace

void BodyScanner::checkUtf8(std::string_view part) {
    for (const char octet : part) {
        const auto c = static_cast<unsigned char>(octet);
        if (utf8Due_ > 0) {
            if (c < utf8Low_ || c > utf8High_) {
                utf8Broken_ = true;
                return;
            }
            --utf8Due_;
            utf8Low_ = 0x80;
            utf8High_ = 0xBF;
        } else if (c >= 0xC2 && c <= 0xDF) {
            utf8Due_ = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            // No overlong form, no surrogate.
            utf8Due_ = 2;
            utf8Low_ = c == 0xE0 ? 0xA0 : 0x80;
            utf8High_ = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            // No overlong form, nothing past U+10FFFF.
            utf8Due_ = 3;
            utf8Low_ = c == 0xF0 ? 0x90 : 0x80;
            utf8High_ = c == 0xF4 ? 0x8F : 0xBF;
        } else if (c >= 0x80) {
            utf8Broken_ = true;
            return;
        }
    }
}

void BodyScanner::add(std::string_view part) {
    facts_.size += part.size();
    if (part.empty()) {
        return;
    }
    const bool partNonAscii = hasNonAscii(part);
    facts_.nonAscii = facts_.nonAscii || partNonAscii;
    // ASCII alone is UTF-8: only a part with other octets, or one that goes on with a sequence,
    // is looked at octet by octet.
    if (!utf8Broken_ && (partNonAscii || utf8Due_ > 0)) {
        checkUtf8(part);
    }
    facts_.notUtf8 = utf8Broken_ || utf8Due_ > 0;
    facts_.nul = facts_.nul || std::memchr(part.data(), '\0', part.size()) != nullptr;
    // Each round looks at as much as the open line may still grow, and one octet more: with
    // no line end there, that line is too long; otherwise the line after the last one found
    // is the open line. With short lines a round skips nearly 998 octets at once.
    const char *p = part.data();
    const char *const end = p + part.size();
    while (!facts_.longLine && p != end) {
        const std::size_t room = maxLineLength - lineLength_;
        const std::size_t left = static_cast<std::size_t>(end - p);
        const std::size_t window = left < room + 1 ? left : room + 1;
        const char *const found = lastLineEnd(p, p + window);
        if (found == nullptr) {
            if (left > room) {
                facts_.longLine = true;
            } else {
                lineLength_ += left;
            }
            return;
        }
        lineLength_ = 0;
        p = found + 1;
        if (window == left) {
            lineLength_ = static_cast<std::size_t>(end - p);
            return;
        }
    }
}

BodyFacts bodyFacts(std::string_view body) {
    BodyScanner scanner;
    scanner.add(body);
    return scanner.facts();
}

} // namespace exchange
