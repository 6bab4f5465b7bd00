#pragma once

// Reads SMTP replies out of the byte stream from the server (RFC 5321 §4.2): a line
// "ddd-text" continues a reply, "ddd text" or "ddd" ends it. The reader holds at most one
// reply, so its memory stays bounded whatever the server sends.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace exchange {

/// One complete server reply.
struct Reply {
    /// The three-digit code, 0 to 999.
    int code = 0;
    /// Every line as received, line ends included.
    std::string text;
    /// The text after the code and its separator, one entry a line.
    std::vector<std::string> lines;
};

class ReplyReader {
public:
    /// The longest line accepted, without its line end. RFC 5321 §4.5.3.1.5 allows 512 with
    /// CR LF; real servers exceed that, so the limit is generous but fixed.
    static constexpr std::size_t maxLineOctets = 2048;
    /// The largest reply accepted, line ends included.
    static constexpr std::size_t maxReplyOctets = 64 * 1024;

    enum class Status { NeedMore, Complete, Failed };

    /// Takes bytes from the front of input until a reply is complete, the input is used up or
    /// the bytes break the reply syntax. What is not taken stays in input.
    Status read(std::string_view &input);
    /// The reply completed by the last read that returned Complete.
    Reply takeReply();
    /// Why a read failed; empty while none has. Once failed, the reader stays failed.
    const std::string &error() const { return error_; }
    /// What the server sent of the reply whose syntax the read failed on, as received, ending
    /// with the line that broke it; empty when the read failed on a limit, or none has failed.
    const std::string &rejectedText() const { return rejected_; }

private:
    Status fail(std::string reason);
    // Fails on the line just read, keeping what the server sent of its reply.
    Status reject(std::string reason);
    Status finishLine();

    std::string line_;
    Reply reply_;
    bool complete_ = false;
    std::string error_;
    std::string rejected_;
};

} // namespace exchange
