/*
 * Splits the server's octets into replies one octet at a time, so the result does not depend on
 * how the stream was cut into deliveries. feed() tracks the current line and the running maxima;
 * at each LF endLine() judges the line, updates the current reply and stores it once a line does
 * not continue it. A malformed reply is stored like a sound one, with its flag cleared, so that
 * positions in the list still match the order on the wire.
 */
#include "reply_model.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

namespace fuzzing {
namespace {

// A whole line of a well-formed reply, CR included: its SIZE parameter is read to its end.
constexpr std::size_t kHeadKept = ReplyModel::lineLimit + 1;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool namesEightBitMime(std::string_view head) {
    if (head.size() < 4 + 8)
        return false;
    std::string keyword(head.substr(4, 8));
    for (char &c : keyword)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return keyword == "8BITMIME" && (head.size() == 12 || head[12] == ' ');
}

bool equalsUpperCase(std::string_view text, std::string_view upper) {
    if (text.size() != upper.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c =
            text[i] >= 'a' && text[i] <= 'z' ? static_cast<char>(text[i] - 'a' + 'A') : text[i];
        if (c != upper[i])
            return false;
    }
    return true;
}

// The line's text after its code names SIZE and a parameter: the parameter, else nothing.
std::optional<std::string_view> sizeParameter(std::string_view head) {
    if (head.size() < 4)
        return std::nullopt;
    const std::string_view text = head.substr(4);
    const std::size_t blank = text.find(' ');
    if (blank == std::string_view::npos || !equalsUpperCase(text.substr(0, blank), "SIZE"))
        return std::nullopt;
    return text.substr(blank + 1);
}

// 1*DIGIT within 64 bits; 0 otherwise.
std::uint64_t sizeOf(std::string_view digits) {
    // The bound is tested before multiplying, so value cannot wrap: 18446744073709551615 is
    // accepted, while one more gives 0.
    std::uint64_t value = 0;
    if (digits.empty())
        return 0;
    for (const char c : digits) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (!isDigit(c) || value > (UINT64_MAX - digit) / 10)
            return 0;
        value = value * 10 + digit;
    }
    return value;
}

} // namespace

void ReplyModel::feed(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both maxima only grow, so once saturated the model stays so and stores no further reply.
        if (saturated()) {
            // Far past every limit the reader has: all that still counts is how much came.
            offset_ += text.size() - i;
            return;
        }
        const char c = text[i];
        if (!inReply_) {
            inReply_ = true;
            current_ = ReplyInfo{};
            current_.start = offset_;
            sizeNamed_ = false;
            replyContent_ = 0;
            replyRaw_ = 0;
        }
        ++offset_;
        if (c == '\n') {
            endLine();
            continue;
        }
        if (lineHead_.size() < kHeadKept)
            lineHead_ += c;
        ++lineLength_;
        lineEndsInCr_ = c == '\r';
        // A CR is taken as part of the line end as long as it comes last; if another octet
        // follows, it counts as content after all.
        const std::size_t content = lineLength_ - (lineEndsInCr_ ? 1 : 0);
        longestLine_ = std::max(longestLine_, content);
        largestReply_ = std::max(largestReply_, replyContent_ + content);
    }
}

void ReplyModel::endLine() {
    const std::size_t content = lineLength_ - (lineEndsInCr_ ? 1 : 0);
    std::string_view head = lineHead_;
    // When the line is longer than the kept head, the head's last octet is not the line's CR and
    // must stay.
    if (lineEndsInCr_ && head.size() == lineLength_)
        head.remove_suffix(1);
    replyContent_ += content;
    replyRaw_ += lineLength_ + 1;
    largestReply_ = std::max(largestReply_, replyContent_);
    if (content > lineLimit || replyRaw_ > replyLimit)
        current_.wellFormed = false;

    // The code alone cannot tell the first line, since an empty first line leaves it empty; end is
    // nonzero once a line was seen.
    const bool first = current_.code.empty() && current_.end == 0;
    const bool codeShape = head.size() >= 3 && isDigit(head[0]) && isDigit(head[1]) &&
                           isDigit(head[2]) &&
                           (head.size() == 3 || head[3] == ' ' || head[3] == '-');
    if (first)
        current_.code = std::string(head.substr(0, std::min<std::size_t>(3, head.size())));
    else if (current_.code != head.substr(0, std::min<std::size_t>(3, head.size())))
        current_.wellFormed = false;
    if (!codeShape)
        current_.wellFormed = false;
    if (!first && namesEightBitMime(head))
        current_.announces8BitMime = true;
    // "SIZE" without a blank does not count as named, so a later line can still set the limit;
    // "SIZE " with an empty parameter does count and gives 0.
    if (const auto parameter = sizeParameter(head); !first && !sizeNamed_ && parameter) {
        sizeNamed_ = true;
        current_.sizeLimit = sizeOf(*parameter);
    }
    current_.end = offset_; // marks that a line was seen

    // The fourth octet alone decides this, so a malformed "abc-" line also keeps the reply open.
    const bool continues = head.size() >= 4 && head[3] == '-' && content >= 4;
    lineHead_.clear();
    lineLength_ = 0;
    lineEndsInCr_ = false;
    if (!continues) {
        replies_.push_back(current_);
        inReply_ = false;
    }
}

} // namespace fuzzing
