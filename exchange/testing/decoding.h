#pragma once

// Reading a message text back as a reader's program would, for tests: its lines, and the
// octets of base64 and quoted-printable parts. Header-only; link quillmast_exchange_testing.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace exchange::testing {

/// The lines of `text`, split at each CR LF; the last is what follows the last CR LF.
inline std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find("\r\n", start);
        lines.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) {
            return lines;
        }
        start = end + 2;
    }
}

/// RFC 4648 §4, read back; line ends and padding are passed over.
inline std::string decodeBase64(std::string_view text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (const char c : text) {
        if (c == '=' || c == '\r' || c == '\n') {
            continue;
        }
        const std::size_t value = alphabet.find(c);
        EXPECT_NE(value, std::string::npos) << "not base64: " << int(c);
        bits = bits << 6 | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

/// RFC 2045 §6.7, read back: "=XX" is an octet, "=" at the end of a line a soft break.
inline std::string decodeQuotedPrintable(std::string_view text) {
    std::string out;
    const std::vector<std::string> lines = splitLines(text);
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const std::string &line = lines[n];
        bool soft = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] != '=') {
                out += line[i];
            } else if (i + 1 == line.size()) {
                soft = true;
            } else {
                out += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
                i += 2;
            }
        }
        if (!soft && n + 1 < lines.size()) {
            out += "\r\n";
        }
    }
    return out;
}

} // namespace exchange::testing
