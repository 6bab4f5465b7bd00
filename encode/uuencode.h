#pragma once

// UU encoding of one file: a begin line ("begin 664 " and the file's name), one data line per 45
// bytes of the file, a "`" line and an "end" line, each ended by a line feed alone. A data line
// is a length character (the number of bytes plus 32) and four characters for every three bytes,
// each the value of six bits plus 32. The value 0 is written as "`" rather than a space, the
// length character included, so that nothing that trims trailing spaces can damage the text.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace UUEncode {

/// Raised when a file cannot be encoded: it is missing, cannot be opened or read, or is not a
/// regular file. what() is the path, ": " and the reason, as the system words it.
class FileError : public std::runtime_error {
public:
    FileError(const std::string &path, const std::string &reason);

    const std::string &path() const { return path_; }
    const std::string &reason() const { return reason_; }

private:
    std::string path_;
    std::string reason_;
};

/// Raised when the path gives no name that a begin line may carry: the path is empty, ends in a
/// separator, or holds a NUL byte, or its name holds a control character (C0, DEL, or C1 read as
/// UTF-8). A line feed in the name would end the begin line and start one of the path's own
/// choosing, so a decoder would write a file the user never named, with a mode the user never
/// chose. what() is the path in double quotes, ": " and the reason; in the quotes each byte of a
/// control character is written as \xHH, and a backslash or a double quote has a backslash
/// before it, so that the message stays one line that shows every byte.
class NameError : public std::invalid_argument {
public:
    NameError(std::string_view path, const std::string &reason);

    const std::string &path() const { return path_; }
    const std::string &reason() const { return reason_; }

private:
    std::string path_;
    std::string reason_;
};

/// Bytes of the file that one full data line carries.
inline constexpr std::size_t lineBytes = 45;
/// Characters of one full data line: the length character "M", 60 characters and a line feed.
inline constexpr std::size_t lineChars = 62;
/// The most characters Encoder::finish() writes: a data line for 44 bytes, "`" and "end" lines.
inline constexpr std::size_t maxFinishSize = lineChars + 6;

/// The name that the begin line carries for sPath: the text after its last "/" or "\", or all
/// of sPath when it holds neither. Only the last part goes into the text, so that a decoder never
/// writes into the sender's directories. Raises NameError when there is no such name or it holds
/// what a begin line must not carry; every begin line is made from this name.
std::string_view fileName(std::string_view sPath);

/// The begin line for sPath: "begin 664 ", fileName(sPath) and a line feed. Raises NameError as
/// fileName() does.
std::string beginLine(std::string_view sPath);

/// The exact length of the whole text for dataLength bytes sent under sPath's name (raises
/// NameError as fileName() does):
/// beginLine(sPath).size() + 62 for every full line + (2 + 4 * ceil(r / 3)) for the short last
/// line of r = dataLength % 45 bytes when r > 0 + 6 for the "`" and "end" lines.
std::uint64_t encodedSize(std::string_view sPath, std::uint64_t dataLength);

/// The encoder core: turns bytes into data lines as they come and writes the closing lines at
/// the end. The text it writes does not depend on how the bytes are split among the calls to
/// feed(); between calls it keeps only the bytes of a line not yet complete (at most 44).
class Encoder {
public:
    /// Exactly how many characters feed() writes for the next count bytes: lineChars for every
    /// line that they complete.
    std::size_t feedSize(std::size_t count) const {
        return (pendingCount_ + count) / lineBytes * lineChars;
    }
    /// Encodes count bytes into out, which has room for feedSize(count) characters. Returns the
    /// number of characters written.
    std::size_t feed(const unsigned char *bytes, std::size_t count, char *out);

    /// Exactly how many characters finish() writes; never more than maxFinishSize.
    std::size_t finishSize() const;
    /// Writes the short last line, when bytes are pending, and the "`" and "end" lines into out,
    /// which has room for finishSize() characters. Returns the number of characters written. The
    /// encoder is then ready for a new text.
    std::size_t finish(char *out);

private:
    unsigned char pending_[lineBytes] = {};
    std::size_t pendingCount_ = 0;
};

/// Encodes one file and hands out its text block by block, so that a file of any size is
/// encoded in the same small amount of memory. The file stays open from the constructor until
/// its end has been read, a read fails, or the object is destroyed.
class FileEncoder {
public:
    /// Opens the file at sPath; raises NameError, before the file is looked at, when sPath gives
    /// no name that the begin line may carry, and FileError when the file is missing, is not a
    /// regular file or cannot be opened.
    explicit FileEncoder(const std::string &sPath);
    ~FileEncoder();
    FileEncoder(const FileEncoder &) = delete;
    FileEncoder &operator=(const FileEncoder &) = delete;

    /// The length of the whole text, exact as long as the file keeps the length it had when it
    /// was opened.
    std::uint64_t size() const { return size_; }

    /// The next block of the text, valid until the next call; empty once all of the text has
    /// been handed out. Nothing is handed out before the first read has succeeded. Raises
    /// FileError when a read fails, and closes the file.
    std::string_view next();

private:
    std::size_t readSome();
    void close();

    std::string path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::size_t beginSize_ = 0;
    bool finished_ = false;
    Encoder encoder_;
    std::vector<unsigned char> input_;
    std::vector<char> output_;
};

/// The whole uuencoded text of the file at sPath, built in one string of the exact size.
/// Raises NameError as FileEncoder does, and FileError when the file is missing, is not a
/// regular file, or cannot be opened or read; the file is closed on every path.
std::string EncodeFile(const std::string &sPath);

} // namespace UUEncode
