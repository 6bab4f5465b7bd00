#pragma once

// A body read from a file as the message goes out, the way other mail tools send a file: a
// body of many megabytes is never held whole. The file is looked at from start to end before
// the exchange starts, so that no wait for a server's reply stands still while a large file
// is read; what goes out is the file as it was looked at.

#include "exchange/ports.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace cli {

/// Raised when a body read from a stream is over the size limit; what() is the reason.
class BodyTooLarge : public exchange::BodyError {
public:
    using exchange::BodyError::BodyError;
};

/// Raised when the file or stream itself cannot be read (a directory, say) while it is looked
/// at or copied, before the exchange; what() is the reason. A temporary copy that cannot be
/// made or written raises a plain BodyError.
class InputUnreadable : public exchange::BodyError {
public:
    using exchange::BodyError::BodyError;
};

class FileBody final : public exchange::BodySource {
public:
    /// Takes over the descriptor of a regular file and looks at its text from the descriptor's
    /// offset to its end. `name` names the file in reasons. Raises InputUnreadable when it
    /// cannot be read.
    static std::unique_ptr<FileBody> look(int descriptor, std::string name);
    /// Takes over the descriptor of a regular file and notes only its length from the
    /// descriptor's offset to its end, for a file whose text decides nothing of how it travels (an
    /// attachment in base64). Raises InputUnreadable when its length cannot be found.
    static std::unique_ptr<FileBody> measure(int descriptor, std::string name);
    /// Reads a stream that can be read only once (a pipe, a device, a terminal) to its end, into
    /// an unlinked temporary file in $TMPDIR or /tmp, and looks at it on the way; takes over the
    /// descriptor and closes it once read. Raises BodyTooLarge once more than `maxSize` octets
    /// came, InputUnreadable when the stream cannot be read, and BodyError when the copy cannot
    /// be made or written.
    static std::unique_ptr<FileBody> spool(int descriptor, std::string name, std::uint64_t maxSize);

    ~FileBody() override;
    FileBody(const FileBody &) = delete;
    FileBody &operator=(const FileBody &) = delete;

    exchange::BodyFacts facts() override { return facts_; }
    void rewind() override { offset_ = 0; }
    std::string_view next() override;
    std::string charset() const override { return charset_; }
    /// Names the charset the file's text is in; UTF-8 unless named.
    void setCharset(std::string charset) { charset_ = std::move(charset); }

private:
    FileBody(int descriptor, std::string name, off_t start);

    int descriptor_;
    std::string name_;
    off_t start_; // Where the body starts in the file.
    off_t offset_ = 0;
    exchange::BodyFacts facts_;
    std::string charset_ = "UTF-8";
    std::unique_ptr<char[]> part_;
};

} // namespace cli
