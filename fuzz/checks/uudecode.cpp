/*
 * Strictly decodes a single uuencoded file held in memory, throwing std::invalid_argument with the
 * line number at the first departure from the format. A cursor over the text hands out one line at
 * a time to the header, the data loop and the trailer in turn. Besides the decoded bytes, the
 * result records the longest data line and whether the padding was spaces.
 */
#include "uudecode.h"

#include <stdexcept>

namespace fuzzing {
namespace {

constexpr std::size_t kBytesPerFullLine = 45;

[[noreturn]] void fail(std::size_t lineNumber, const std::string &what) {
    throw std::invalid_argument("line " + std::to_string(lineNumber) + ": " + what);
}

// "`" stands for a zero sextet, as does the space that older encoders wrote.
int sextet(char c, std::size_t lineNumber) {
    const auto code = static_cast<unsigned char>(c);
    // Tested first because the backquote is 0x60, just past the range accepted below.
    if (code == '`')
        return 0;
    if (code < 0x20 || code > 0x5f)
        fail(lineNumber, "character " + std::to_string(code) + " is outside the alphabet");
    return code - 0x20;
}

} // namespace

UUDecoded uudecode(std::string_view text) {
    UUDecoded result;
    std::size_t lineNumber = 0;
    auto nextLine = [&]() -> std::string_view {
        // Counted before any check, so a failure names the line being read.
        ++lineNumber;
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos)
            fail(lineNumber, "no line feed at its end");
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (line.find('\r') != std::string_view::npos)
            fail(lineNumber, "holds a carriage return");
        return line;
    };

    std::string_view begin = nextLine();
    if (!begin.starts_with("begin "))
        fail(lineNumber, "does not start with \"begin \"");
    begin.remove_prefix(6);
    const std::size_t space = begin.find(' ');
    if (space == std::string_view::npos || space == 0)
        fail(lineNumber, "no mode before the name");
    result.mode = std::string(begin.substr(0, space));
    for (char c : result.mode)
        if (c < '0' || c > '7')
            fail(lineNumber, "mode is not octal");
    // Everything after the second space belongs to the name, further spaces included.
    result.name = std::string(begin.substr(space + 1));

    bool sawShortLine = false;
    for (;;) {
        const std::string_view line = nextLine();
        if (line.empty())
            fail(lineNumber, "empty line");
        const std::size_t count = static_cast<std::size_t>(sextet(line[0], lineNumber));
        if (count == 0) {
            if (line.size() != 1)
                fail(lineNumber, "text after the closing length character");
            break;
        }
        if (count > kBytesPerFullLine)
            fail(lineNumber, "length over 45");
        // Only the last data line may be short, so a short line must be followed by the closing
        // one.
        if (sawShortLine)
            fail(lineNumber, "data after a line shorter than 45 bytes");
        sawShortLine = count < kBytesPerFullLine;
        // Rounds up to whole groups of three bytes: a count of 4 needs 2 groups, hence 9
        // characters with the length character.
        const std::size_t groups = (count + 2) / 3;
        if (line.size() != 1 + 4 * groups)
            fail(lineNumber, "holds " + std::to_string(line.size()) + " characters, not " +
                                 std::to_string(1 + 4 * groups));
        if (line.size() > result.longestDataLine)
            result.longestDataLine = line.size();
        std::string decoded;
        for (std::size_t group = 0; group < groups; ++group) {
            const char *quad = line.data() + 1 + 4 * group;
            const int a = sextet(quad[0], lineNumber), b = sextet(quad[1], lineNumber),
                      c = sextet(quad[2], lineNumber), d = sextet(quad[3], lineNumber);
            // Four sextets make three bytes: "0V%T" is 16, 54, 5, 52, which gives 67, 97, 116, or
            // "Cat".
            decoded += static_cast<char>((a << 2) | (b >> 4));
            decoded += static_cast<char>(((b & 0x0f) << 4) | (c >> 2));
            decoded += static_cast<char>(((c & 0x03) << 6) | d);
        }
        // Bytes past the count are filler, checked before the resize drops them; a count of 4
        // leaves two.
        for (std::size_t pad = count; pad < decoded.size(); ++pad)
            if (decoded[pad] != ' ')
                result.padIsSpaces = false;
        decoded.resize(count);
        result.bytes += decoded;
    }
    if (nextLine() != "end")
        fail(lineNumber, "not \"end\"");
    // The cursor is already past "end", so leftover text starts on the following line.
    if (!text.empty())
        fail(lineNumber + 1, "text after \"end\"");
    return result;
}

} // namespace fuzzing
