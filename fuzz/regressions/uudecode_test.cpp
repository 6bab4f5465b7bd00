// The fuzz target's uudecoder decides what counts as a correct encoding, so it is held once
// against a decoder nobody here wrote: sharutils' uudecode must give the same bytes for the
// same text, in both the "`" and the older space form, and for the project encoder's text.

#include "checks/uudecode.h"

#include "uuencode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Owns a new directory that lives exactly as long as the object, so a test's files go even when a
// failed ASSERT returns early.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "quillmast-uudecode-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer, and
        // path_ can take the name only after the call.
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir() { fs::remove_all(path_); }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

void writeFile(const fs::path &path, const std::string &bytes) {
    // The unnamed stream closes at the end of this statement, so the bytes are flushed before a
    // command reads the file.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a shell command on paths of our own making (no quoting needed); true on exit 0.
bool run(const std::string &command) {
    return std::system(command.c_str()) == 0;
}

// The standard fixes the output of mt19937, so a length and seed give the same bytes on every run
// and a failure can be repeated.
std::string randomBytes(std::size_t length, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(length, '\0');
    for (char &c : bytes)
        c = static_cast<char>(generator() & 0xff);
    return bytes;
}

std::string projectEncoding(const std::string &bytes) {
    std::string text = UUEncode::beginLine("data.bin");
    UUEncode::Encoder encoder;
    std::string lines(encoder.feedSize(bytes.size()), '\0');
    // The buffer is cut to the count feed returns, so that unused room does not end up as NULs
    // inside the text; the tail below is treated alike.
    lines.resize(encoder.feed(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
                              lines.data()));
    std::string tail(encoder.finishSize(), '\0');
    tail.resize(encoder.finish(tail.data()));
    return text + lines + tail;
}

// The older form: spaces where "`" stands.
std::string withSpaces(std::string text) {
    // Starting at the first line feed keeps the begin line, file name included, as it was.
    const std::size_t firstLineEnd = text.find('\n');
    for (std::size_t i = firstLineEnd; i < text.size(); ++i)
        if (text[i] == '`')
            text[i] = ' ';
    return text;
}

TEST(OwnUudecode, AgreesWithSharutilsUudecode) {
    ASSERT_TRUE(run("command -v uudecode >/dev/null && command -v uuencode >/dev/null"))
        << "sharutils is not installed";
    ScratchDir scratch;
    const fs::path data = scratch.path() / "data.bin";
    const fs::path text = scratch.path() / "data.uu";
    const fs::path decoded = scratch.path() / "decoded.bin";

    // Lengths 0 to 100 end on whole 45-byte lines (45, 90) and on every remainder of three. 4096
    // is 91 full lines and one byte. The NULs encode to nothing but "`" after each length
    // character, so their space form has data lines of blanks.
    std::vector<std::string> samples;
    for (std::size_t length = 0; length <= 100; ++length)
        samples.push_back(randomBytes(length, static_cast<std::uint32_t>(length)));
    samples.push_back(randomBytes(4096, 7));
    samples.push_back(std::string(135, ' '));
    samples.push_back(std::string(90, '\0'));

    for (const std::string &bytes : samples) {
        writeFile(data, bytes);
        ASSERT_TRUE(run("uuencode " + data.string() + " data.bin > " + text.string()));
        // Read before the loop, which writes each form over the same file.
        const std::string sharutilsText = readFile(text);
        for (const auto &[form, encoded] :
             {std::pair{"sharutils' uuencode", sharutilsText},
              std::pair{"the project's encoder", projectEncoding(bytes)},
              std::pair{"the space form", withSpaces(projectEncoding(bytes))}}) {
            SCOPED_TRACE(std::string(form) + ", " + std::to_string(bytes.size()) + " bytes");
            writeFile(text, encoded);
            // Without this, output left from the previous form could pass for this one's.
            fs::remove(decoded);
            ASSERT_TRUE(run("uudecode -o " + decoded.string() + " " + text.string()));
            const std::string theirs = readFile(decoded);
            const fuzzing::UUDecoded ours = fuzzing::uudecode(encoded);
            EXPECT_EQ(ours.bytes, theirs);
            // Agreement alone would also hold if both decoders read the same wrong bytes from a
            // bad encoding; this ties them to the sample.
            EXPECT_EQ(ours.bytes, bytes);
            EXPECT_EQ(ours.name, "data.bin");
        }
    }
}

// What the decoder refuses, so that a broken encoding cannot pass for a good one.
TEST(OwnUudecode, RefusesMalformedText) {
    // Most rows are variations on a good text whose data line "#86)C" decodes to "abc": "#" is 35
    // - 32 = 3 bytes, and the four characters carry 24, 22, 9 and 35. In "!82`@" the length is 1,
    // so a second data line may not follow it.
    const struct {
        const char *name;
        std::string text;
    } cases[] = {
        {"no begin line", "#86)C\n`\nend\n"},
        {"no end line", "begin 664 f\n#86)C\n`\n"},
        {"text after end", "begin 664 f\n#86)C\n`\nend\nx"},
        {"CR LF line ends", "begin 664 f\r\n#86)C\r\n`\r\nend\r\n"},
        {"a line one character short", "begin 664 f\n#86)\n`\nend\n"},
        {"a line one character long", "begin 664 f\n#86)CC\n`\nend\n"},
        {"a character outside the alphabet", "begin 664 f\n#86)c\n`\nend\n"},
        {"data after a short line", "begin 664 f\n!82`@\n!82`@\n`\nend\n"},
        {"no closing length line", "begin 664 f\n#86)C\nend\n"},
        {"mode that is not octal", "begin 6x4 f\n`\nend\n"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_THROW(fuzzing::uudecode(row.text), std::invalid_argument);
    }
}

} // namespace
