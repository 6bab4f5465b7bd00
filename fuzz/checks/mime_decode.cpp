/*
 * Turns quoted-printable bodies and RFC 2047 header values back into octets, and throws at the
 * first departure from the form. The body decoder walks the text line by line; the header decoder
 * peels encoded-words off the front of the value and hands their inner text to the base64 or Q
 * decoder. A folded header has to be unfolded first, because a CR right after an encoded-word is
 * refused as text that touches it. No state is kept between calls.
 */
#include "mime_decode.h"

#include <cstddef>
#include <optional>
#include <stdexcept>

namespace fuzzing {
namespace {

[[noreturn]] void fail(const std::string &what) {
    throw std::invalid_argument(what);
}

int upperHexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Q encoded-words accept lower-case digits through this; quoted-printable bodies use the
// upper-case form alone.
int anyHexValue(char c) {
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return upperHexValue(c);
}

bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t';
}

// RFC 2045 §6.7 rule (2): "!" through "~" except "=" stand for themselves.
bool isLiteral(char c) {
    return (c >= 33 && c <= 60) || (c >= 62 && c <= 126);
}

// Collects six bits per character and emits an octet whenever eight are there. "TWE=" gives 19, 22
// and 4: "M" after the second character, "a" after the third, and the two bits left over are
// dropped.
std::string decodeBase64(std::string_view text) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0)
        fail("base64 text of " + std::to_string(text.size()) + " characters");
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '=') {
            // Padding may fill the last two places only, so "A===" fails at its first "=".
            if (i + 2 < text.size())
                fail("base64 padding before the end");
            ++padding;
            continue;
        }
        if (padding != 0)
            fail("base64 text after padding");
        const std::size_t value = alphabet.find(text[i]);
        if (value == std::string_view::npos)
            fail("character outside the base64 alphabet");
        // Older bits are shifted out at the top of buffer, which is harmless: no more than the low
        // bits + 6 are still needed.
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xff);
        }
    }
    return out;
}

// RFC 2047 §4.2: "_" is a space, "=XX" an octet, everything else itself.
std::string decodeQEncoding(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '_') {
            out += ' ';
        } else if (text[i] == '=') {
            if (i + 2 >= text.size())
                fail("truncated =XX in a Q encoded-word");
            const int high = anyHexValue(text[i + 1]), low = anyHexValue(text[i + 2]);
            if (high < 0 || low < 0)
                fail("bad =XX in a Q encoded-word");
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

struct EncodedWord {
    std::string decoded;
    std::size_t length; // of the whole "=?...?=" text
};

// Reads an encoded-word at the start of text; nullopt when text does not start with one.
std::optional<EncodedWord> readEncodedWord(std::string_view text) {
    if (!text.starts_with("=?"))
        return std::nullopt;
    // In "=?UTF-8?Q?a?=" charsetEnd is 7, the encoding letter stands at 8, the text starts at 10
    // and the whole length is 13. A text that lacks this shape is no encoded-word and stays plain
    // text; once the shape fits, a wrong charset, encoding or length throws.
    const std::size_t charsetEnd = text.find('?', 2);
    if (charsetEnd == std::string_view::npos || charsetEnd + 2 >= text.size() ||
        text[charsetEnd + 2] != '?')
        return std::nullopt;
    // The search starts behind the third "?", or a Q text that begins with "=41" would form a
    // false "?=" with that "?".
    const std::size_t textEnd = text.find("?=", charsetEnd + 3);
    if (textEnd == std::string_view::npos)
        return std::nullopt;
    const std::string_view encodedText = text.substr(charsetEnd + 3, textEnd - charsetEnd - 3);
    if (encodedText.find_first_of(" \t") != std::string_view::npos)
        return std::nullopt;
    std::string charset(text.substr(2, charsetEnd - 2));
    for (char &c : charset)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    if (charset != "UTF-8")
        fail("encoded-word in charset " + charset);
    const char encoding = text[charsetEnd + 1];
    EncodedWord word{{}, textEnd + 2};
    if (encoding == 'B' || encoding == 'b')
        word.decoded = decodeBase64(encodedText);
    else if (encoding == 'Q' || encoding == 'q')
        word.decoded = decodeQEncoding(encodedText);
    else
        fail(std::string("encoded-word in encoding ") + encoding);
    // RFC 2047 §2: an encoded-word is at most 75 characters.
    if (word.length > 75)
        fail("encoded-word of " + std::to_string(word.length) + " characters");
    return word;
}

} // namespace

std::string decodeQuotedPrintable(std::string_view encoded) {
    std::string out;
    std::size_t lineNumber = 0;
    while (!encoded.empty()) {
        ++lineNumber;
        const std::string where = "quoted-printable line " + std::to_string(lineNumber) + ": ";
        std::size_t end = encoded.find("\r\n");
        const bool lastLine = end == std::string_view::npos;
        if (lastLine)
            end = encoded.size();
        const std::string_view line = encoded.substr(0, end);
        // Without a CR LF the rest of the text is the last line, and removing it ends the loop.
        encoded.remove_prefix(lastLine ? end : end + 2);
        // The "=" of a soft line break counts towards the 76.
        if (line.size() > 76)
            fail(where + std::to_string(line.size()) + " characters");
        bool softBreak = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            if (c == '=') {
                // A "=" as the line's last character joins the line to the next: "a=" CR LF "b"
                // decodes to "ab".
                if (i + 1 == line.size()) {
                    softBreak = true;
                    break;
                }
                if (i + 2 >= line.size())
                    fail(where + "truncated =XX");
                const int high = upperHexValue(line[i + 1]), low = upperHexValue(line[i + 2]);
                if (high < 0 || low < 0)
                    fail(where + "=XX with other than upper-case hex digits");
                out += static_cast<char>(high * 16 + low);
                i += 2;
            } else if (isWhiteSpace(c)) {
                if (i + 1 == line.size())
                    fail(where + "white space at the end of the line");
                out += c;
            } else if (isLiteral(c)) {
                out += c;
            } else {
                // A bare CR or LF inside a line ends up here too, since only the pair CR LF splits
                // lines.
                fail(where + "octet " + std::to_string(static_cast<unsigned char>(c)) +
                     " written as itself");
            }
        }
        if (softBreak && lastLine)
            fail(where + "soft line break at the very end");
        // A hard line break belongs to the body and is given back, but the last line had none to
        // give.
        if (!softBreak && !lastLine)
            out += "\r\n";
    }
    return out;
}

// White space is held in pendingSpace until what follows it is known: between two encoded-words it
// is dropped, elsewhere it is kept. "a =?UTF-8?Q?b?= =?UTF-8?Q?c?= d" becomes "a bc d".
std::string decodeEncodedWords(std::string_view value) {
    std::string out;
    std::string pendingSpace; // white space seen after an encoded-word
    bool afterEncodedWord = false;
    while (!value.empty()) {
        // RFC 2047 §5 (1): an encoded-word stands alone, separated from other text by space.
        const bool atWordStart =
            out.empty() || afterEncodedWord || (!pendingSpace.empty()) || isWhiteSpace(out.back());
        // In the middle of a plain word "=?" is not looked at and passes through as it stands.
        if (atWordStart) {
            if (auto word = readEncodedWord(value)) {
                const std::size_t next = word->length;
                if (next < value.size() && !isWhiteSpace(value[next]))
                    fail("encoded-word followed directly by other text");
                if (!afterEncodedWord)
                    out += pendingSpace;
                pendingSpace.clear();
                out += word->decoded;
                value.remove_prefix(next);
                afterEncodedWord = true;
                continue;
            }
        }
        // afterEncodedWord stays set across white space, so that the next encoded-word still knows
        // it has a neighbour.
        if (isWhiteSpace(value[0])) {
            pendingSpace += value[0];
            value.remove_prefix(1);
            continue;
        }
        out += pendingSpace;
        pendingSpace.clear();
        afterEncodedWord = false;
        out += value[0];
        value.remove_prefix(1);
    }
    // White space at the value's end has no encoded-word after it and so belongs to the text.
    out += pendingSpace;
    return out;
}

std::string unfold(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Only the CR LF goes and the white space after it stays: "a" CR LF " b" becomes "a b". A
        // CR LF with no white space behind it is kept.
        if (value[i] == '\r' && i + 2 < value.size() && value[i + 1] == '\n' &&
            isWhiteSpace(value[i + 2])) {
            ++i;
            continue;
        }
        out += value[i];
    }
    return out;
}

} // namespace fuzzing
