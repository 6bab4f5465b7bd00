#pragma once

// Checks UTF-8 arriving in pieces of any size. A well-formed sequence passes unchanged, even
// when a read boundary cuts through it; every byte that is not part of one becomes U+FFFD.
// Qt 6.4's stateful QStringDecoder cannot be used for this: after a sequence cut short at the
// end of one piece it drops the first byte of the next piece. What is well-formed is the
// exchange's rule (exchange/utf8.h), the same as the log's.

#include <cstddef>
#include <string>
#include <string_view>

namespace net {

class Utf8StreamDecoder {
public:
    /// Appends the text of `bytes` to `out`, holding back a sequence that may still complete.
    void decode(std::string_view bytes, std::string &out);
    /// Ends the stream: a sequence held back becomes U+FFFD per byte.
    void finish(std::string &out);
    void reset();

private:
    /// Appends the text of `bytes` up to a sequence at their end that may still complete, and
    /// returns how many octets that is.
    static std::size_t decodeComplete(std::string_view bytes, std::string &out);

    char held_[4] = {};
    std::size_t heldCount_ = 0;
};

} // namespace net
