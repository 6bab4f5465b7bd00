#include "encoder.h"

#include "uudecode.h"

#include "uuencode.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace fuzzing {
namespace {

constexpr std::array<std::string_view, 4> kPaths{"f", "/home/user/dir/report.pdf",
                                                 "C:\\Users\\me\\photo.jpg", "a/b\\c d.bin"};

// The last piece of the path after "/" or "\": what the begin line must carry.
std::string_view expectedName(std::string_view path) {
    const std::size_t separator = path.find_last_of("/\\");
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

// Piece lengths from a small linear congruential generator: 0 to 100 octets, so pieces end
// inside lines, on their ends and span several.
class PieceLengths {
public:
    explicit PieceLengths(unsigned seed)
        : state_(seed * 2654435761u + 1) {}
    std::size_t next() {
        state_ = state_ * 1103515245u + 12345u;
        return (state_ >> 16) % 101;
    }

private:
    std::uint32_t state_;
};

std::string checkText(std::string_view text, std::string_view path, std::string_view bytes) {
    UUDecoded decoded;
    try {
        decoded = uudecode(text);
    } catch (const std::invalid_argument &error) {
        return std::string("the text does not decode: ") + error.what();
    }
    if (decoded.mode != "664")
        return "mode " + decoded.mode + ", not 664";
    if (decoded.name != expectedName(path))
        return "name \"" + decoded.name + "\" for path \"" + std::string(path) + "\"";
    if (decoded.bytes != bytes)
        return "the text decodes to other bytes than were encoded";
    if (decoded.longestDataLine > 61)
        return "a data line of " + std::to_string(decoded.longestDataLine) + " characters";
    if (!decoded.padIsSpaces)
        return "the last line is padded with other bytes than spaces";
    if (text.find(' ', text.find('\n')) != std::string_view::npos)
        return "a space after the begin line, where \"`\" belongs";
    return {};
}

} // namespace

std::string checkEncoder(std::string_view input) {
    if (input.empty())
        return {};
    const auto setting = static_cast<unsigned char>(input[0]);
    const std::string_view path = kPaths[setting & 3];
    const std::string_view bytes = input.substr(1);
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());

    std::string text = UUEncode::beginLine(path);
    UUEncode::Encoder encoder;
    PieceLengths lengths(setting >> 2);
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t count = std::min(lengths.next(), bytes.size() - at);
        const std::size_t room = encoder.feedSize(count);
        // Exactly the room promised, on the heap, so that AddressSanitizer sees any overrun.
        std::vector<char> out(room);
        const std::size_t written = encoder.feed(data + at, count, out.data());
        if (written != room)
            return "feed wrote " + std::to_string(written) + " characters, feedSize promised " +
                   std::to_string(room);
        text.append(out.data(), written);
        at += count;
    }
    const std::size_t room = encoder.finishSize();
    if (room > UUEncode::maxFinishSize)
        return "finishSize " + std::to_string(room) + " is over maxFinishSize";
    std::vector<char> out(room);
    const std::size_t written = encoder.finish(out.data());
    if (written != room)
        return "finish wrote " + std::to_string(written) + " characters, finishSize promised " +
               std::to_string(room);
    text.append(out.data(), written);
    if (text.size() != UUEncode::encodedSize(path, bytes.size()))
        return "encodedSize " + std::to_string(UUEncode::encodedSize(path, bytes.size())) +
               " for a text of " + std::to_string(text.size());

    // The split must not matter: the same bytes in one piece give the same text.
    UUEncode::Encoder whole;
    std::vector<char> once(whole.feedSize(bytes.size()));
    std::string single = UUEncode::beginLine(path);
    single.append(once.data(), whole.feed(data, bytes.size(), once.data()));
    std::vector<char> tail(whole.finishSize());
    single.append(tail.data(), whole.finish(tail.data()));
    if (single != text)
        return "the text depends on how the bytes were split";
    return checkText(text, path, bytes);
}

std::string checkEncodeFile(std::string_view contents) {
    char path[] = "/tmp/quillmast-fuzz-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return "cannot make a scratch file";
    const bool written =
        ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
    ::close(fd);
    std::string problem;
    if (!written) {
        problem = "cannot write the scratch file";
    } else {
        try {
            const std::string text = UUEncode::EncodeFile(path);
            problem = checkText(text, path, contents);
        } catch (const std::exception &error) {
            problem = std::string("EncodeFile raised: ") + error.what();
        }
    }
    ::unlink(path);
    return problem;
}

} // namespace fuzzing
