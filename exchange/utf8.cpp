#include "exchange/utf8.h"

namespace exchange::utf8 {

Sequence firstSequence(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
        return {Form::WellFormed, 1};
    }
    // Table 3-7: only the second octet's range depends on the first; every later one is a
    // plain continuation octet, 0x80 to 0xBF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;  // below: overlong
        high = lead == 0xED ? 0x9F : 0xBF; // above: surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;  // below: overlong
        high = lead == 0xF4 ? 0x8F : 0xBF; // above: over U+10FFFF
    } else {
        return {Form::IllFormed, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i == text.size()) {
            return {Form::Unfinished, i};
        }
        const auto octet = static_cast<unsigned char>(text[i]);
        if (octet < low || octet > high) {
            return {Form::IllFormed, i};
        }
        low = 0x80;
        high = 0xBF;
    }
    return {Form::WellFormed, length};
}

} // namespace exchange::utf8
