#include "utf8_stream_decoder.h"

#include "exchange/utf8.h"

#include <algorithm>

namespace net {

namespace {

using exchange::utf8::Form;

void appendReplacements(std::size_t count, std::string &out) {
    for (std::size_t i = 0; i < count; ++i)
        out.append(exchange::utf8::replacementCharacter);
}

} // namespace

void Utf8StreamDecoder::decode(std::string_view bytes, std::string &out) {
    if (heldCount_ > 0) {
        // The sequence held back, with as many of the new octets as it can still take. The
        // octets held were the start of a well-formed sequence, so whatever it forms now
        // reaches past them.
        const std::size_t taken = std::min(bytes.size(), sizeof held_ - heldCount_);
        std::copy_n(bytes.data(), taken, held_ + heldCount_);
        const std::string_view joined(held_, heldCount_ + taken);
        const exchange::utf8::Sequence sequence = exchange::utf8::firstSequence(joined);
        switch (sequence.form) {
        case Form::WellFormed:
            out.append(joined.substr(0, sequence.length));
            break;
        case Form::IllFormed:
            appendReplacements(sequence.length, out);
            break;
        case Form::Unfinished:
            // Every new octet fitted, and the piece ended.
            heldCount_ = joined.size();
            return;
        }
        bytes.remove_prefix(sequence.length - heldCount_);
        heldCount_ = 0;
    }
    const std::size_t used = decodeComplete(bytes, out);
    heldCount_ = bytes.size() - used;
    std::copy_n(bytes.data() + used, heldCount_, held_);
}

void Utf8StreamDecoder::finish(std::string &out) {
    appendReplacements(heldCount_, out);
    reset();
}

void Utf8StreamDecoder::reset() {
    heldCount_ = 0;
}

std::size_t Utf8StreamDecoder::decodeComplete(std::string_view bytes, std::string &out) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // The common case, a run of ASCII, is copied in one go.
        std::size_t end = i;
        while (end < bytes.size() && static_cast<unsigned char>(bytes[end]) < 0x80)
            ++end;
        out.append(bytes.substr(i, end - i));
        i = end;
        if (i == bytes.size())
            break;
        const exchange::utf8::Sequence sequence = exchange::utf8::firstSequence(bytes.substr(i));
        switch (sequence.form) {
        case Form::WellFormed:
            out.append(bytes.substr(i, sequence.length));
            break;
        case Form::IllFormed:
            // One U+FFFD for each octet, as Qt decodes a whole buffer.
            appendReplacements(sequence.length, out);
            break;
        case Form::Unfinished:
            return i;
        }
        i += sequence.length;
    }
    return i;
}

} // namespace net
