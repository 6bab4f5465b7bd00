#include "exchange/log_text.h"

#include "exchange/utf8.h"

#include <cstddef>

namespace exchange {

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
        const utf8::Sequence sequence = utf8::firstSequence(text.substr(i));
        if (sequence.form != utf8::Form::WellFormed) {
            // A sequence that the text ends before is as ill-formed as any: no more is coming.
            shown += utf8::replacementCharacter;
            i += sequence.length;
            continue;
        }
        const std::size_t length = sequence.length;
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
