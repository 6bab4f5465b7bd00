#pragma once

// An independent reading of the server's byte stream (RFC 5321 §4.2): where each complete
// reply starts and ends, whether it is well formed, and how long its lines and replies grow.
// The exchange's own reader is judged against it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzing {

struct ReplyInfo {
    std::size_t start = 0; ///< Offset of its first octet in the stream.
    std::size_t end = 0;   ///< Offset just after its last line end.
    /// Every line is "ddd", "ddd text" (last line) or "ddd-text" (other lines), one code, and
    /// the reply keeps within the reader's limits: 2048 octets a line without its line end,
    /// 64 KiB a reply with them.
    bool wellFormed = true;
    std::string code; ///< The first line's first three octets (fewer when it is shorter).
    /// A line after the first names the EHLO keyword 8BITMIME (RFC 6152).
    bool announces8BitMime = false;
    /// The first line after the first that names the EHLO keyword SIZE with a parameter gives
    /// the largest message the server takes (RFC 1870 §4); 0 when none does, or when its
    /// parameter is not a number of at most 64 bits, which names no limit either.
    std::uint64_t sizeLimit = 0;

    char replyClass() const { return code.empty() ? '\0' : code[0]; }
};

class ReplyModel {
public:
    static constexpr std::size_t lineLimit = 2048;
    static constexpr std::size_t replyLimit = 64 * 1024;

    void feed(std::string_view text);

    const std::vector<ReplyInfo> &replies() const { return replies_; }
    std::size_t streamLength() const { return offset_; }
    /// The longest line so far, partial lines included, line end not counted.
    std::size_t longestLine() const { return longestLine_; }
    /// The largest reply so far, the partial one included, line ends not counted.
    std::size_t largestReply() const { return largestReply_; }

    /// Whether the stream went so far past any sane limit (a line of 16 KiB, a reply of
    /// 256 KiB) that the rest is only counted, not read.
    bool saturated() const { return longestLine_ > 16 * 1024 || largestReply_ > 256 * 1024; }

private:
    void endLine();

    std::vector<ReplyInfo> replies_;
    std::size_t offset_ = 0;
    std::string lineHead_;   // the current line, as far as a well-formed reply's line goes
    bool sizeNamed_ = false; // a line of the current reply named SIZE with a parameter
    std::size_t lineLength_ = 0;
    bool lineEndsInCr_ = false;
    bool inReply_ = false;
    ReplyInfo current_;
    std::size_t replyContent_ = 0;
    std::size_t replyRaw_ = 0;
    std::size_t longestLine_ = 0;
    std::size_t largestReply_ = 0;
};

} // namespace fuzzing
