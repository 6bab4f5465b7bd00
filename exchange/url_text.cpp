#include "exchange/url_text.h"

#include <algorithm>
#include <cstddef>

namespace exchange {

namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (lower(c) >= 'a' && lower(c) <= 'f') {
        return lower(c) - 'a' + 10;
    }
    return -1;
}

} // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

bool percentDecode(std::string_view text, std::string &decoded) {
    decoded.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        if (i + 2 >= text.size()) {
            return false;
        }
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return false;
        }
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

bool hasControl(std::string_view text) {
    for (const char c : text) {
        const auto octet = static_cast<unsigned char>(c);
        if (octet < 0x20 || octet == 0x7f) {
            return true;
        }
    }
    return false;
}

bool isBareIpv6(std::string_view text) {
    const std::string_view address = text.substr(0, text.find('%'));
    if (address.find(':') == address.rfind(':')) {
        return false;
    }
    for (const char c : address) {
        if (c != ':' && c != '.' && hexValue(c) < 0) {
            return false;
        }
    }
    return true;
}

PortNumber readPort(std::string_view text) {
    using Problem = PortNumber::Problem;
    if (text.empty()) {
        return {0, Problem::Missing, "no port given"};
    }
    unsigned long number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return {0, Problem::NotANumber, "port \"" + std::string(text) + "\" is not a number"};
        }
        // Past the largest port the rest only has to be digits.
        number = std::min(number * 10 + static_cast<unsigned long>(c - '0'), 65536UL);
    }
    if (number == 0 || number > 65535) {
        return {0, Problem::OutOfRange,
                "port " + std::string(text) + " is out of range (1 to 65535)"};
    }
    return {static_cast<std::uint16_t>(number), Problem::None, {}};
}

} // namespace exchange
