#include "exchange/log_text.h"

#include "exchange/utf8.h"

#include <algorithm>
#include <cstddef>

namespace exchange {

namespace {

// Plain text is looked at a round of octets at a time; a round that holds an octet to look at
// closer is looked at again octet by octet, so a round stays short.
constexpr std::size_t roundOctets = 64;

// Printable ASCII, tab and LF show as they are; so does a CR that the LF ends a line with.
// Written in plain arithmetic, without branches, so that the compiler can take a round of
// octets at once: 1 when the octet shows as it is, 0 otherwise.
inline unsigned char showsAsItIs(unsigned char octet, unsigned char next) {
    const unsigned char printable = static_cast<unsigned char>(octet - 0x20) < 0x5F;
    return printable | (octet == '\t') | (octet == '\n') | ((octet == '\r') & (next == '\n'));
}

// Where the first octet at or after `from` stands that may not show as it is.
std::size_t firstToLookAt(std::string_view text, std::size_t from) {
    const auto *octets = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t size = text.size();
    std::size_t i = from;
    // Octets that need a look often come close together (a line of Cyrillic): the first few
    // are looked at one by one before whole rounds.
    const std::size_t singly = std::min(size, from + roundOctets / 4);
    for (; i < singly; ++i) {
        if (!showsAsItIs(octets[i], i + 1 < size ? octets[i + 1] : 0)) {
            return i;
        }
    }
    // A round reads one octet past itself, the next of its last.
    while (size - i > roundOctets) {
        unsigned char plain = 1;
        for (std::size_t j = 0; j < roundOctets; ++j) {
            plain &= showsAsItIs(octets[i + j], octets[i + j + 1]);
        }
        if (plain == 0) {
            break;
        }
        i += roundOctets;
    }
    for (; i < size; ++i) {
        if (!showsAsItIs(octets[i], i + 1 < size ? octets[i + 1] : 0)) {
            return i;
        }
    }
    return size;
}

// Where the run of two-octet sequences from U+00C0 to U+07FF (the letters of Latin, Greek,
// Cyrillic, Armenian, Hebrew, Arabic...) that starts at `from` ends. Each is well-formed, and none
// is one that the log hides.
std::size_t pastTwoOctetLetters(std::string_view text, std::size_t from) {
    std::size_t i = from;
    while (text.size() - i >= 2) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const auto next = static_cast<unsigned char>(text[i + 1]);
        if (lead < 0xC3 || lead > 0xDF || (next & 0xC0) != 0x80) {
            break;
        }
        i += 2;
    }
    return i;
}

// Whether a well-formed sequence of two or three octets is one that the log shows as "?".
bool isHiddenControl(std::string_view sequence) {
    const auto first = static_cast<unsigned char>(sequence[0]);
    const auto second = static_cast<unsigned char>(sequence[1]);
    if (sequence.size() == 2) {
        // U+0080-U+009F are C2 80 to C2 9F.
        return first == 0xC2 && second <= 0x9F;
    }
    if (sequence.size() != 3 || first != 0xE2) {
        return false;
    }
    const auto third = static_cast<unsigned char>(sequence[2]);
    // U+2028-U+202E are E2 80 A8 to E2 80 AE; U+2066-U+2069 are E2 81 A6 to E2 81 A9.
    return (second == 0x80 && third >= 0xA8 && third <= 0xAE) ||
           (second == 0x81 && third >= 0xA6 && third <= 0xA9);
}

} // namespace

std::string_view sanitiseForLog(std::string_view text, std::string &shown) {
    bool changed = false;
    std::size_t copied = 0; // What of the text is in `shown` already, once it changed.
    std::size_t i = firstToLookAt(text, 0);
    while (i < text.size()) {
        std::string_view replacement;
        std::size_t length = 1;
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            replacement = "?";
        } else {
            const utf8::Sequence sequence = utf8::firstSequence(text.substr(i));
            length = sequence.length;
            if (sequence.form != utf8::Form::WellFormed) {
                // A sequence that the text ends before is as ill-formed as any: no more comes.
                replacement = utf8::replacementCharacter;
            } else if (isHiddenControl(text.substr(i, length))) {
                replacement = "?";
            }
        }
        if (!replacement.empty()) {
            if (!changed) {
                shown.clear();
                changed = true;
            }
            shown.append(text, copied, i - copied).append(replacement);
            copied = i + length;
        }
        // A word of Cyrillic or Greek is a run of letters that show as they are; the search for
        // the next octet to look at goes on after it.
        i = pastTwoOctetLetters(text, i + length);
        if (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) {
            i = firstToLookAt(text, i);
        }
    }
    if (!changed) {
        return text;
    }
    return shown.append(text, copied);
}

std::string sanitiseForLog(std::string_view text) {
    std::string shown;
    return std::string(sanitiseForLog(text, shown));
}

std::string sanitiseLineForLog(std::string_view text) {
    std::string shown = sanitiseForLog(text);
    std::replace_if(
        shown.begin(), shown.end(),
        [](char octet) { return octet == '\t' || octet == '\r' || octet == '\n'; }, '?');
    return shown;
}

} // namespace exchange
