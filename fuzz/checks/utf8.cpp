/*
 * Checks and repairs UTF-8 by taking one sequence at a time off the front of a view. Both public
 * functions rely on the same length function, where 0 means ill-formed: one stops there, the other
 * substitutes and goes on.
 */
#include "utf8.h"

#include <cstddef>

namespace fuzzing {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence that `bytes` starts with, or 0 when it starts with none.
// Unicode Table 3-7: the range the second byte may take depends on the first.
std::size_t sequenceLength(std::string_view bytes) {
    // Reads the first byte unchecked, so the view must not be empty; both loops below ensure that.
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // Shuts out overlong forms such as E0 80 80, which would spell U+0000 in three bytes.
        if (lead == 0xE0)
            low = 0xA0;
        // Keeps out the surrogates, U+D800 to U+DFFF.
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= bytes.size())
            return 0;
        const auto next = static_cast<unsigned char>(bytes[i]);
        const unsigned char from = i == 1 ? low : 0x80, to = i == 1 ? high : 0xBF;
        if (next < from || next > to)
            return 0;
    }
    return length;
}

} // namespace

bool isWellFormedUtf8(std::string_view text) {
    while (!text.empty()) {
        const std::size_t length = sequenceLength(text);
        if (length == 0)
            return false;
        text.remove_prefix(length);
    }
    return true;
}

std::string toWellFormedUtf8(std::string_view bytes) {
    std::string out;
    while (!bytes.empty()) {
        if (const std::size_t length = sequenceLength(bytes); length != 0) {
            out.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        } else {
            // Skipping just one byte lets the next be judged afresh: E2 82 41 gives two
            // replacements, then "A".
            out.append(kReplacement);
            bytes.remove_prefix(1);
        }
    }
    return out;
}

} // namespace fuzzing
