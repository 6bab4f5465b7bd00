#include "utf8.h"

#include <cstddef>

namespace fuzzing {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

enum class Scan { Complete, Incomplete, Invalid };

struct ScanResult {
    Scan scan;
    std::size_t length; // of the sequence when Complete
};

// Unicode Table 3-7: the range the second byte may take depends on the first.
ScanResult scanSequence(std::string_view bytes) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80)
        return {Scan::Complete, 1};
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return {Scan::Invalid, 0};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= bytes.size())
            return {Scan::Incomplete, 0};
        const auto next = static_cast<unsigned char>(bytes[i]);
        const unsigned char from = i == 1 ? low : 0x80, to = i == 1 ? high : 0xBF;
        if (next < from || next > to)
            return {Scan::Invalid, 0};
    }
    return {Scan::Complete, length};
}

} // namespace

bool isWellFormedUtf8(std::string_view text) {
    while (!text.empty()) {
        const ScanResult result = scanSequence(text);
        if (result.scan != Scan::Complete)
            return false;
        text.remove_prefix(result.length);
    }
    return true;
}

std::string toWellFormedUtf8(std::string_view bytes) {
    std::string out;
    while (!bytes.empty()) {
        const ScanResult result = scanSequence(bytes);
        if (result.scan == Scan::Complete) {
            out.append(bytes.substr(0, result.length));
            bytes.remove_prefix(result.length);
        } else {
            out.append(kReplacement);
            bytes.remove_prefix(1);
        }
    }
    return out;
}

} // namespace fuzzing
