#include "uuencode.h"

#include "line_kernels.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace UUEncode {

namespace {

// Reads of whole lines keep the pending bytes of the encoder empty; 1456 lines (64 KiB in, 88 KiB
// out) stay in the processor's cache.
constexpr std::size_t readSize = lineBytes * 1456;

constexpr std::string_view closing = "`\nend\n";

std::string systemReason(int errorNumber) {
    return std::system_category().message(errorNumber);
}

[[noreturn]] void raiseForErrno(const std::string &path) {
    throw FileError(path, systemReason(errno));
}

// Only regular files are encoded: a directory has no bytes to give, and reading a FIFO, a socket
// or a device could wait for ever or never end.
void requireRegular(const std::string &path, const struct stat &status) {
    if (S_ISREG(status.st_mode)) {
        return;
    }
    throw FileError(path, S_ISDIR(status.st_mode) ? systemReason(EISDIR) : "Not a regular file");
}

std::uint64_t shortLineSize(std::size_t count) {
    return count == 0 ? 0 : 2 + 4 * ((count + 2) / 3);
}

// The length in bytes of the control character that text starts with, else 0. C0 and DEL are
// single bytes in any encoding. C1 (U+0080 to U+009F) is read as UTF-8: 0xC2 and a byte from
// 0x80 to 0x9F. 0xC2 never continues a sequence, so every reader that takes the name as UTF-8
// reads a C1 control there; the bytes 0x80 to 0x9F alone continue other characters (Cyrillic
// among them) or are letters of a name in another encoding, and stay.
std::size_t controlCharacterLength(std::string_view text) {
    const auto byte = [text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    if (text.empty()) {
        return 0;
    }
    if (byte(0) < 0x20 || byte(0) == 0x7f) {
        return 1;
    }
    if (text.size() >= 2 && byte(0) == 0xc2 && byte(1) >= 0x80 && byte(1) <= 0x9f) {
        return 2;
    }
    return 0;
}

// "U+" and the code point of a character that controlCharacterLength() measured.
std::string codePointText(std::string_view character) {
    const auto byte = [character](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(character[at]));
    };
    const unsigned codePoint =
        character.size() == 2 ? (byte(0) & 0x1f) << 6 | (byte(1) & 0x3f) : byte(0);
    char text[12];
    std::snprintf(text, sizeof text, "U+%04X", codePoint);
    return text;
}

// The path as NameError shows it: in double quotes, each byte of a control character as \xHH,
// a backslash or a double quote behind a backslash.
std::string quotedPath(std::string_view path) {
    std::string quoted = "\"";
    while (!path.empty()) {
        const std::size_t length = controlCharacterLength(path);
        if (length == 0) {
            if (path.front() == '\\' || path.front() == '"') {
                quoted += '\\';
            }
            quoted += path.front();
            path.remove_prefix(1);
            continue;
        }
        for (const char c : path.substr(0, length)) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(c));
            quoted += escaped;
        }
        path.remove_prefix(length);
    }
    quoted += '"';
    return quoted;
}

} // namespace

FileError::FileError(const std::string &path, const std::string &reason)
    : std::runtime_error(path + ": " + reason)
    , path_(path)
    , reason_(reason) {}

NameError::NameError(std::string_view path, const std::string &reason)
    : std::invalid_argument(quotedPath(path) + ": " + reason)
    , path_(path)
    , reason_(reason) {}

std::string_view fileName(std::string_view sPath) {
    if (sPath.find('\0') != std::string_view::npos) {
        // The system would take the path as it stands before the NUL: another file.
        throw NameError(sPath, "the path holds a NUL byte, where the system would end it");
    }
    if (sPath.empty()) {
        throw NameError(sPath, "the path is empty, so there is no name for the begin line");
    }
    const std::size_t separator = sPath.find_last_of("/\\");
    const std::string_view name =
        separator == std::string_view::npos ? sPath : sPath.substr(separator + 1);
    if (name.empty()) {
        throw NameError(sPath, "the path ends in \"" + std::string(1, sPath.back()) +
                                   "\", so there is no name for the begin line");
    }
    // A line feed in the name would end the begin line and start one of the path's choosing
    // ("begin 755 evil.sh"); other controls hide or rewrite what a terminal shows of the name.
    for (std::string_view rest = name; !rest.empty(); rest.remove_prefix(1)) {
        if (const std::size_t length = controlCharacterLength(rest); length != 0) {
            throw NameError(sPath, "the name holds the control character " +
                                       codePointText(rest.substr(0, length)) +
                                       ", which the begin line must not carry");
        }
    }
    return name;
}

std::string beginLine(std::string_view sPath) {
    std::string line = "begin 664 ";
    line += fileName(sPath);
    line += '\n';
    return line;
}

std::uint64_t encodedSize(std::string_view sPath, std::uint64_t dataLength) {
    return beginLine(sPath).size() + dataLength / lineBytes * lineChars +
           shortLineSize(dataLength % lineBytes) + closing.size();
}

std::size_t Encoder::feed(const unsigned char *bytes, std::size_t count, char *out) {
    if (count == 0) {
        return 0;
    }
    char *const start = out;
    if (pendingCount_ > 0) {
        const std::size_t taken = std::min(lineBytes - pendingCount_, count);
        std::memcpy(pending_ + pendingCount_, bytes, taken);
        pendingCount_ += taken;
        bytes += taken;
        count -= taken;
        if (pendingCount_ < lineBytes) {
            return 0;
        }
        out = detail::encodeLines(pending_, 1, out);
        pendingCount_ = 0;
    }
    const std::size_t lines = count / lineBytes;
    out = detail::encodeLines(bytes, lines, out);
    pendingCount_ = count - lines * lineBytes;
    std::memcpy(pending_, bytes + lines * lineBytes, pendingCount_);
    return static_cast<std::size_t>(out - start);
}

std::size_t Encoder::finishSize() const {
    return shortLineSize(pendingCount_) + closing.size();
}

std::size_t Encoder::finish(char *out) {
    char *const start = out;
    if (pendingCount_ > 0) {
        // The length character says how many bytes are real; the group is filled up with spaces.
        *out++ = static_cast<char>(pendingCount_ + 32);
        const std::size_t groups = (pendingCount_ + 2) / 3;
        std::fill(pending_ + pendingCount_, pending_ + groups * 3, ' ');
        out = detail::encodeGroups(pending_, groups, out);
        *out++ = '\n';
        pendingCount_ = 0;
    }
    out = std::copy(closing.begin(), closing.end(), out);
    return static_cast<std::size_t>(out - start);
}

FileEncoder::FileEncoder(const std::string &sPath)
    : path_(sPath) {
    // A path that gives no name the begin line may carry is refused before the file is touched.
    const std::string begin = beginLine(sPath);
    // Looked at before it is opened, so that opening cannot wait on a FIFO or act on a device.
    struct stat status {};
    if (::stat(sPath.c_str(), &status) != 0) {
        raiseForErrno(sPath);
    }
    requireRegular(sPath, status);
    // O_NONBLOCK still keeps the open from waiting should a FIFO have taken the file's place
    // since; it changes nothing for a regular file.
    fd_ = ::open(sPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) {
        raiseForErrno(sPath);
    }
    if (::fstat(fd_, &status) != 0) {
        const int errorNumber = errno;
        close();
        throw FileError(sPath, systemReason(errorNumber));
    }
    try {
        requireRegular(sPath, status);
        size_ = encodedSize(sPath, static_cast<std::uint64_t>(status.st_size));
        beginSize_ = begin.size();
        input_.resize(readSize);
        // A read completes at most this many lines, whatever is pending from the last one.
        const std::size_t maxFeedSize = (lineBytes - 1 + readSize) / lineBytes * lineChars;
        output_.resize(beginSize_ + maxFeedSize + maxFinishSize);
        std::copy(begin.begin(), begin.end(), output_.begin());
    } catch (...) {
        close();
        throw;
    }
}

FileEncoder::~FileEncoder() {
    close();
}

void FileEncoder::close() {
    if (fd_ >= 0) {
        // Nothing was written, so a failing close loses nothing.
        ::close(fd_);
        fd_ = -1;
    }
}

std::size_t FileEncoder::readSome() {
    for (;;) {
        const ssize_t count = ::read(fd_, input_.data(), input_.size());
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno != EINTR) {
            const int errorNumber = errno;
            close();
            finished_ = true;
            throw FileError(path_, systemReason(errorNumber));
        }
    }
}

std::string_view FileEncoder::next() {
    if (finished_) {
        return {};
    }
    // The begin line waits in the buffer until the first read has succeeded.
    std::size_t used = beginSize_;
    beginSize_ = 0;
    do {
        const std::size_t count = readSome();
        if (count == 0) {
            used += encoder_.finish(output_.data() + used);
            close();
            finished_ = true;
            break;
        }
        used += encoder_.feed(input_.data(), count, output_.data() + used);
    } while (used == 0);
    return {output_.data(), used};
}

std::string EncodeFile(const std::string &sPath) {
    FileEncoder file(sPath);
    std::string text;
    if (file.size() > text.max_size()) {
        throw std::length_error(sPath + ": too large to encode into one string");
    }
    text.reserve(static_cast<std::size_t>(file.size()));
    for (std::string_view block = file.next(); !block.empty(); block = file.next()) {
        text.append(block);
    }
    return text;
}

} // namespace UUEncode
