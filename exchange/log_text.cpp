#include "exchange/log_text.h"

#include <cstddef>

namespace exchange {

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

bool isContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at the front of text (Unicode's Table 3-7),
// or 0 when it is ill-formed; then `bad` is the length of its maximal ill-formed subpart.
std::size_t sequenceLength(std::string_view text, std::size_t &bad) {
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= text.size()) {
            bad = i;
            return 0;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        const bool fits = i == 1 ? c >= low && c <= high : isContinuation(c);
        if (!fits) {
            bad = i;
            return 0;
        }
    }
    return length;
}

} // namespace

std::string sanitiseForLog(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            const bool control = (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F;
            shown += control ? '?' : static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t length = sequenceLength(text.substr(i), bad);
        if (length == 0) {
            shown += replacementCharacter;
            i += bad;
            continue;
        }
        // U+0080 to U+009F, the C1 controls, are 0xC2 0x80 to 0xC2 0x9F.
        const bool c1 = c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c1) {
            shown += '?';
        } else {
            shown.append(text.substr(i, length));
        }
        i += length;
    }
    return shown;
}

} // namespace exchange
