#include "exchange/reply_reader.h"

#include <string>
#include <utility>

namespace exchange {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

static_assert(ReplyReader::maxReplyOctets % 1024 == 0, "the reply limit is named in KiB");

const std::string lineTooLong =
    "a reply line is over " + std::to_string(ReplyReader::maxLineOctets) + " octets";
const std::string replyTooLarge =
    "a reply is over " + std::to_string(ReplyReader::maxReplyOctets / 1024) + " KiB";

} // namespace

ReplyReader::Status ReplyReader::read(std::string_view &input) {
    if (!error_.empty()) {
        return Status::Failed;
    }
    if (complete_) {
        reply_ = Reply{};
        complete_ = false;
    }
    while (!input.empty()) {
        const std::size_t lineFeed = input.find('\n');
        if (lineFeed == std::string_view::npos) {
            // One octet more than the limit is allowed only when it is a CR, which may be the
            // start of the line end.
            const std::size_t allowed = maxLineOctets + (input.back() == '\r' ? 1 : 0);
            if (line_.size() + input.size() > allowed) {
                return fail(lineTooLong);
            }
            if (reply_.text.size() + line_.size() + input.size() > maxReplyOctets) {
                return fail(replyTooLarge);
            }
            line_.append(input);
            input.remove_prefix(input.size());
            return Status::NeedMore;
        }
        const std::string_view piece = input.substr(0, lineFeed + 1);
        const std::size_t raw = line_.size() + piece.size();
        const char beforeLineFeed = piece.size() >= 2 ? piece[piece.size() - 2]
                                    : line_.empty()   ? '\n'
                                                      : line_.back();
        const std::size_t content = raw - (beforeLineFeed == '\r' ? 2 : 1);
        if (content > maxLineOctets) {
            return fail(lineTooLong);
        }
        if (reply_.text.size() + raw > maxReplyOctets) {
            return fail(replyTooLarge);
        }
        line_.append(piece);
        input.remove_prefix(piece.size());
        if (const Status status = finishLine(); status != Status::NeedMore) {
            return status;
        }
    }
    return Status::NeedMore;
}

Reply ReplyReader::takeReply() {
    Reply reply = std::move(reply_);
    reply_ = Reply{};
    return reply;
}

ReplyReader::Status ReplyReader::fail(std::string reason) {
    error_ = std::move(reason);
    line_.clear();
    line_.shrink_to_fit();
    reply_ = Reply{};
    return Status::Failed;
}

ReplyReader::Status ReplyReader::finishLine() {
    std::string_view content = line_;
    content.remove_suffix(1);
    if (!content.empty() && content.back() == '\r') {
        content.remove_suffix(1);
    }
    const bool hasCode = content.size() >= 3 && isDigit(content[0]) && isDigit(content[1]) &&
                         isDigit(content[2]) &&
                         (content.size() == 3 || content[3] == ' ' || content[3] == '-');
    if (!hasCode) {
        return fail("a reply line does not start with a three-digit code");
    }
    const int code = (content[0] - '0') * 100 + (content[1] - '0') * 10 + (content[2] - '0');
    if (reply_.lines.empty()) {
        reply_.code = code;
    } else if (code != reply_.code) {
        return fail("the lines of a reply carry different codes");
    }
    const bool last = content.size() == 3 || content[3] == ' ';
    reply_.lines.emplace_back(content.size() > 4 ? content.substr(4) : std::string_view{});
    reply_.text += line_;
    line_.clear();
    if (last) {
        complete_ = true;
        return Status::Complete;
    }
    return Status::NeedMore;
}

} // namespace exchange
