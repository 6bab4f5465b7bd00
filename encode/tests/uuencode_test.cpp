#include "uuencode.h"

#include "line_kernels.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using uutest::TempDir;

std::string repeat(std::string_view text, int times) {
    std::string repeated;
    for (int i = 0; i < times; ++i) {
        repeated += text;
    }
    return repeated;
}

std::string fullLine(std::string_view quartet) {
    return "M" + repeat(quartet, 15) + "\n";
}

// --- Known texts: bytes and path in, the whole text out. "abc" is "86%A" in four characters.

struct KnownText {
    std::string name;
    std::string bytes;
    /// Where the file is made, under the test's folder, which is also the working folder.
    std::string path;
    std::string expected;
    /// The path handed to EncodeFile is the absolute one.
    bool absolute = false;
};

void PrintTo(const KnownText &row, std::ostream *out) {
    *out << row.name;
}

const std::string aaa = "86%A";
const std::string closing = "`\nend\n";

const KnownText knownTexts[] = {
    {"ThreeBytes", "abc", "f", "begin 664 f\n#86)C\n" + closing},
    {"OneByteIsPaddedWithSpaces", "a", "f", "begin 664 f\n!82`@\n" + closing},
    {"EmptyFile", "", "f", "begin 664 f\n" + closing},
    {"FortyFiveBytesAreOneLine", std::string(45, 'a'), "f",
     "begin 664 f\n" + fullLine(aaa) + closing},
    {"FortyFourBytesEndWithTwoAndAPad", std::string(44, 'a'), "f",
     "begin 664 f\nL" + repeat(aaa, 14) + "86$@\n" + closing},
    {"FortySixBytes", std::string(46, 'a'), "f",
     "begin 664 f\n" + fullLine(aaa) + "!82`@\n" + closing},
    {"NinetyBytesAreTwoLines", std::string(90, 'a'), "f",
     "begin 664 f\n" + fullLine(aaa) + fullLine(aaa) + closing},
    {"ZeroBitsAreBackquotes", std::string(3, '\0'), "f", "begin 664 f\n#````\n" + closing},
    {"OneBits", std::string(3, '\xff'), "f", "begin 664 f\n#____\n" + closing},
    {"NameAfterLastSlash", "abc", "sub/dir/f", "begin 664 f\n#86)C\n" + closing},
    {"NameAfterDotSlash", "abc", "./f", "begin 664 f\n#86)C\n" + closing},
    {"NameAfterLastSlashOfAbsolutePath", "abc", "abs/f", "begin 664 f\n#86)C\n" + closing, true},
    {"NameAfterBackslash", "abc", "sub/a\\b", "begin 664 b\n#86)C\n" + closing},
    {"NameWithSpaces", "abc", "my file.txt", "begin 664 my file.txt\n#86)C\n" + closing},
    // Cyrillic letters continue with bytes from 0x80 to 0x9F ("П" is D0 9F, "р" D1 80): no C1
    // control among them.
    {"CyrillicName", "abc", "Привет.txt", "begin 664 Привет.txt\n#86)C\n" + closing},
    // Only the name goes on the begin line: the folders on the way are the user's.
    {"ControlCharacterInAFolderOnly", "abc", "a\tb/f", "begin 664 f\n#86)C\n" + closing},
};

class UUEncodeKnownText : public testing::TestWithParam<KnownText> {
protected:
    void SetUp() override {
        previous_ = fs::current_path();
        fs::current_path(dir_.path());
    }
    void TearDown() override { fs::current_path(previous_); }

    TempDir dir_;
    fs::path previous_;
};

TEST_P(UUEncodeKnownText, EncodesToTheExpectedText) {
    const KnownText &row = GetParam();
    const fs::path file = dir_.write(row.path, row.bytes);
    const std::string path = row.absolute ? file.string() : row.path;

    EXPECT_EQ(UUEncode::EncodeFile(path), row.expected);
    EXPECT_EQ(UUEncode::encodedSize(path, row.bytes.size()), row.expected.size());
}

INSTANTIATE_TEST_SUITE_P(Rows, UUEncodeKnownText, testing::ValuesIn(knownTexts),
                         [](const auto &info) { return info.param.name; });

// --- The encoder core: the same text however the bytes arrive.

std::string encodePieces(UUEncode::Encoder &encoder, const std::vector<std::string_view> &pieces) {
    std::string text;
    for (std::string_view piece : pieces) {
        const std::size_t announced = encoder.feedSize(piece.size());
        std::string out(announced, '\0');
        const std::size_t written = encoder.feed(
            reinterpret_cast<const unsigned char *>(piece.data()), piece.size(), out.data());
        EXPECT_EQ(written, announced);
        text.append(out, 0, written);
    }
    const std::size_t announced = encoder.finishSize();
    EXPECT_LE(announced, UUEncode::maxFinishSize);
    std::string out(announced, '\0');
    EXPECT_EQ(encoder.finish(out.data()), announced);
    return text + out;
}

TEST(UUEncodeEncoder, GivesTheSameTextHoweverTheBytesAreSplit) {
    const std::string data = uutest::randomBytes(200, 1);
    UUEncode::Encoder encoder;
    const std::string whole = encodePieces(encoder, {data});
    EXPECT_EQ(whole.size(),
              UUEncode::encodedSize("f", data.size()) - UUEncode::beginLine("f").size());

    {
        SCOPED_TRACE("the same encoder again, after finish()");
        EXPECT_EQ(encodePieces(encoder, {data}), whole);
    }
    {
        SCOPED_TRACE("byte by byte");
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < data.size(); ++i) {
            bytes.push_back(std::string_view(data).substr(i, 1));
        }
        UUEncode::Encoder byteByByte;
        EXPECT_EQ(encodePieces(byteByByte, bytes), whole);
    }
    for (std::size_t split = 0; split <= data.size(); ++split) {
        SCOPED_TRACE("split at " + std::to_string(split));
        UUEncode::Encoder twoPieces;
        const std::string_view view = data;
        EXPECT_EQ(encodePieces(twoPieces, {view.substr(0, split), view.substr(split)}), whole);
    }
}

// --- The inner loops: the SSSE3 one writes what the portable one writes, and not a byte more.

TEST(UUEncodeLineKernels, Ssse3WritesWhatThePortableLoopWrites) {
    if (!UUEncode::detail::ssse3Available()) {
        GTEST_SKIP() << "this processor has no SSSE3";
    }
    // Random lines, then lines that put every byte value at every place of a line.
    std::string lines = uutest::randomBytes(1000 * 45, 2);
    for (int shift = 0; shift < 256; ++shift) {
        for (int place = 0; place < 45; ++place) {
            lines += static_cast<char>((place + shift) & 255);
        }
    }
    const std::size_t count = lines.size() / 45;
    // Exactly as long as the lines, so that the sanitizers catch a read past them.
    const std::vector<unsigned char> bytes(lines.begin(), lines.end());
    const std::size_t guard = 64;
    std::string portable(count * 62 + guard, '#');
    std::string ssse3(count * 62 + guard, '#');

    char *portableEnd = UUEncode::detail::encodeLinesPortable(bytes.data(), count, portable.data());
    char *ssse3End = UUEncode::detail::encodeLinesSsse3(bytes.data(), count, ssse3.data());

    EXPECT_EQ(portableEnd - portable.data(), static_cast<std::ptrdiff_t>(count * 62));
    EXPECT_EQ(ssse3End - ssse3.data(), static_cast<std::ptrdiff_t>(count * 62));
    EXPECT_EQ(ssse3, portable);
    EXPECT_EQ(ssse3.substr(count * 62), std::string(guard, '#'));
}

// --- Round trip through decoders that nobody here wrote.

bool isExecutable(const std::string &path) {
    return ::access(path.c_str(), X_OK) == 0;
}

TEST(UUEncodeRoundTrip, OutsideDecodersGiveBackEveryByte) {
    ASSERT_TRUE(isExecutable(UUDECODE_PROGRAM))
        << "sharutils' uudecode was not found when the build was configured";
    ASSERT_TRUE(isExecutable(DEBIAN_PYTHON)) << "/usr/bin/python3 was not found";

    struct Sample {
        std::string name;
        std::string bytes;
    };
    std::vector<Sample> samples;
    for (std::size_t length = 0; length <= 100; ++length) {
        samples.push_back({"length" + std::to_string(length),
                           uutest::randomBytes(length, static_cast<std::uint32_t>(length))});
    }
    samples.push_back({"random-1MiB", uutest::randomBytes(1 << 20, 1000)});

    TempDir dir;
    fs::create_directories(dir.path() / "sharutils");
    fs::create_directories(dir.path() / "python");
    std::vector<std::string> uudecode = {UUDECODE_PROGRAM};
    std::vector<std::string> python = {DEBIAN_PYTHON, A2B_UU_SCRIPT};
    for (const Sample &sample : samples) {
        SCOPED_TRACE(sample.name);
        const fs::path source = dir.write("source" / fs::path(sample.name), sample.bytes);
        const std::string text = UUEncode::EncodeFile(source.string());
        EXPECT_EQ(text.size(), UUEncode::encodedSize(source.string(), sample.bytes.size()));
        const std::string_view dataLines = std::string_view(text).substr(text.find('\n') + 1);
        EXPECT_EQ(dataLines.find_first_of(" \r"), std::string_view::npos)
            << "a space or a carriage return after the begin line";
        const fs::path encoded = dir.write("text" / fs::path(sample.name + ".uu"), text);
        uudecode.push_back(encoded.string());
        python.push_back(encoded.string());
        python.push_back((dir.path() / "python" / sample.name).string());
    }

    // sharutils writes each file under the name its begin line gives, in its working folder.
    const uutest::RunResult sharutils = uutest::run(uudecode, {dir.path() / "sharutils", {}, {}});
    EXPECT_EQ(sharutils.exitCode, 0) << sharutils.err;
    const uutest::RunResult binascii = uutest::run(python);
    EXPECT_EQ(binascii.exitCode, 0) << binascii.err;

    std::string names;
    for (const Sample &sample : samples) {
        SCOPED_TRACE(sample.name);
        names += sample.name + "\n";
        const fs::path bySharutils = dir.path() / "sharutils" / sample.name;
        ASSERT_TRUE(fs::exists(bySharutils));
        EXPECT_TRUE(uutest::readFile(bySharutils) == sample.bytes) << "uudecode differs";
        EXPECT_TRUE(uutest::readFile(dir.path() / "python" / sample.name) == sample.bytes)
            << "binascii.a2b_uu differs";
    }
    EXPECT_EQ(binascii.out, names);
}

// --- Names the begin line must not carry: refused before the file is looked at.

// Every way to the begin line raises the same NameError: the name, the begin line, the length
// of the text, and both encoders of a file, which refuse it before they look at the file (none
// of these paths names one that exists).
TEST(UUEncodeNames, RefusesANameWithAControlCharacterOrNoName) {
    const std::string refusedCharacter = ", which the begin line must not carry";
    const std::string noName = ", so there is no name for the begin line";
    struct Row {
        std::string name;
        std::string path;
        std::string what;
    };
    const Row rows[] = {
        {"line feed that starts a begin line of its own", "x\nbegin 755 evil.sh",
         "\"x\\x0Abegin 755 evil.sh\": the name holds the control character U+000A" +
             refusedCharacter},
        {"carriage return", "dir/a\rb",
         "\"dir/a\\x0Db\": the name holds the control character U+000D" + refusedCharacter},
        {"tab", "a\tb",
         "\"a\\x09b\": the name holds the control character U+0009" + refusedCharacter},
        {"escape that clears a terminal", "a\x1b[2J",
         "\"a\\x1B[2J\": the name holds the control character U+001B" + refusedCharacter},
        {"first C0", std::string("a\x01", 2),
         "\"a\\x01\": the name holds the control character U+0001" + refusedCharacter},
        {"last C0", "a\x1f",
         "\"a\\x1F\": the name holds the control character U+001F" + refusedCharacter},
        {"DEL", "a\x7f",
         "\"a\\x7F\": the name holds the control character U+007F" + refusedCharacter},
        {"first C1", "a\xc2\x80",
         "\"a\\xC2\\x80\": the name holds the control character U+0080" + refusedCharacter},
        {"C1 next line", "a\xc2\x85.txt",
         "\"a\\xC2\\x85.txt\": the name holds the control character U+0085" + refusedCharacter},
        {"C1 control sequence introducer", "\xc2\x9b.txt",
         "\"\\xC2\\x9B.txt\": the name holds the control character U+009B" + refusedCharacter},
        {"last C1", "a\xc2\x9f",
         "\"a\\xC2\\x9F\": the name holds the control character U+009F" + refusedCharacter},
        {"path ending in a slash", "folder/", "\"folder/\": the path ends in \"/\"" + noName},
        {"path ending in a backslash", "folder\\",
         "\"folder\\\\\": the path ends in \"\\\"" + noName},
        {"the root", "/", "\"/\": the path ends in \"/\"" + noName},
        {"empty path", "", "\"\": the path is empty" + noName},
        {"NUL in a folder", std::string("a\0b/f", 5),
         "\"a\\x00b/f\": the path holds a NUL byte, where the system would end it"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const auto expectRefused = [&row](const auto &call, const char *what) {
            try {
                call();
                ADD_FAILURE() << what << " took the path";
            } catch (const UUEncode::NameError &error) {
                EXPECT_EQ(error.what(), row.what) << what;
                EXPECT_EQ(error.path(), row.path) << what;
            } catch (const std::exception &error) {
                ADD_FAILURE() << what << " raised another error: " << error.what();
            }
        };
        expectRefused([&row] { UUEncode::fileName(row.path); }, "fileName");
        expectRefused([&row] { UUEncode::beginLine(row.path); }, "beginLine");
        expectRefused([&row] { UUEncode::encodedSize(row.path, 3); }, "encodedSize");
        expectRefused([&row] { UUEncode::EncodeFile(row.path); }, "EncodeFile");
        expectRefused([&row] { UUEncode::FileEncoder file(row.path); }, "FileEncoder");
    }
}

// The characters just past each refused range pass: a space, "~", U+00A0 (C2 A0), and a byte
// from 0x80 to 0x9F that is not behind 0xC2 (a Latin-1 or broken name: not a C1 control read as
// UTF-8).
TEST(UUEncodeNames, TakesTheCharactersBesideTheRefusedOnes) {
    for (const std::string name : {" a", "a~", "a\xc2\xa0", "\xc3\x80", "a\x85", "\x9f\xc2"}) {
        SCOPED_TRACE(testing::PrintToString(name));
        EXPECT_EQ(UUEncode::fileName("dir/" + name), name);
        EXPECT_EQ(UUEncode::beginLine(name), "begin 664 " + name + "\n");
    }
}

// A file whose name would write a begin line of its own choosing is refused, and nothing of its
// text is made.
TEST(UUEncodeNames, RefusesAFileThatExistsUnderSuchAName) {
    TempDir dir;
    const fs::path evil = dir.write("x\nbegin 755 evil.sh", "abc");
    EXPECT_THROW(UUEncode::EncodeFile(evil.string()), UUEncode::NameError);
    EXPECT_THROW(UUEncode::FileEncoder file(evil.string()), UUEncode::NameError);
}

// --- What cannot be encoded: the error names the path and the reason, and no file stays open.
// A file of mode 000 is not among them: the tests run as root, who reads it all the same.

TEST(UUEncodeErrors, NameThePathAndTheReasonAndLeaveNoFileOpen) {
    TempDir dir;
    const fs::path regular = dir.write("regular", "abc");
    fs::create_directories(dir.path() / "folder");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0) << std::strerror(errno);

    struct Row {
        std::string name;
        std::string path;
        std::string reason;
    };
    const Row rows[] = {
        {"missing file", (dir.path() / "missing").string(), std::strerror(ENOENT)},
        {"directory", (dir.path() / "folder").string(), std::strerror(EISDIR)},
        {"path through a file", (regular / "x").string(), std::strerror(ENOTDIR)},
        {"FIFO, which must not hang", (dir.path() / "fifo").string(), "Not a regular file"},
        {"device", "/dev/null", "Not a regular file"},
        // A regular file that opens but refuses the read: address 0 of this process.
        {"read fails after the open", "/proc/self/mem", std::strerror(EIO)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t openBefore = uutest::openDescriptorCount();
        try {
            const std::string text = UUEncode::EncodeFile(row.path);
            ADD_FAILURE() << "no error; the text has " << text.size() << " characters";
        } catch (const UUEncode::FileError &error) {
            EXPECT_EQ(error.path(), row.path);
            EXPECT_EQ(error.reason(), row.reason);
            EXPECT_EQ(std::string(error.what()), row.path + ": " + row.reason);
        }
        EXPECT_EQ(uutest::openDescriptorCount(), openBefore);
    }
}

} // namespace
