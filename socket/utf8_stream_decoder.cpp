#include "utf8_stream_decoder.h"

namespace net {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

} // namespace

void Utf8StreamDecoder::decode(std::string_view bytes, std::string &out) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (heldCount_ == 0) {
            // The common case, a run of ASCII, is copied in one go.
            std::size_t end = i;
            while (end < bytes.size() && static_cast<unsigned char>(bytes[end]) < 0x80)
                ++end;
            out.append(bytes.substr(i, end - i));
            i = end;
            if (i == bytes.size())
                break;
        }
        decodeByte(static_cast<unsigned char>(bytes[i]), out);
        ++i;
    }
}

void Utf8StreamDecoder::finish(std::string &out) {
    for (int i = 0; i < heldCount_; ++i)
        out.append(replacement);
    reset();
}

void Utf8StreamDecoder::reset() {
    heldCount_ = 0;
    needed_ = 0;
    lower_ = 0x80;
    upper_ = 0xBF;
}

// The well-formed sequences of the Unicode Standard, table 3-7: the second byte's range
// depends on the first, which excludes overlong forms, surrogates and values over U+10FFFF.
void Utf8StreamDecoder::decodeByte(unsigned char byte, std::string &out) {
    if (heldCount_ > 0) {
        if (byte >= lower_ && byte <= upper_) {
            held_[heldCount_++] = static_cast<char>(byte);
            lower_ = 0x80;
            upper_ = 0xBF;
            if (heldCount_ == needed_) {
                out.append(held_, static_cast<std::size_t>(heldCount_));
                reset();
            }
            return;
        }
        finish(out);
    }
    if (byte < 0x80) {
        out.push_back(static_cast<char>(byte));
        return;
    }
    if (byte >= 0xC2 && byte <= 0xDF) {
        needed_ = 2;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
        needed_ = 3;
        lower_ = byte == 0xE0 ? 0xA0 : 0x80;
        upper_ = byte == 0xED ? 0x9F : 0xBF;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
        needed_ = 4;
        lower_ = byte == 0xF0 ? 0x90 : 0x80;
        upper_ = byte == 0xF4 ? 0x8F : 0xBF;
    } else {
        out.append(replacement);
        return;
    }
    held_[0] = static_cast<char>(byte);
    heldCount_ = 1;
}

} // namespace net
