#include "test_support.h"
#include "uuencode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using uutest::TempDir;

std::vector<std::string> command(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), UUENCODE_PROGRAM);
    return arguments;
}

std::size_t lineCount(const std::string &text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class UUEncodeTool : public testing::Test {
protected:
    void SetUp() override {
        small_ = dir_.write("small.bin", "abc");
        empty_ = dir_.write("empty", "");
        // Larger than one block of the tool's output.
        large_ = dir_.write("large.bin", uutest::randomBytes(1 << 20, 3));
        dir_.write("--help", "a file whose name looks like an option");
        fs::create_directories(dir_.path() / "folder");
        ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0) << std::strerror(errno);
    }

    TempDir dir_;
    fs::path small_;
    fs::path empty_;
    fs::path large_;
};

// The tool writes exactly what EncodeFile gives, and nothing else.
TEST_F(UUEncodeTool, WritesTheTextOfTheFile) {
    struct Row {
        std::string name;
        std::vector<std::string> arguments;
        std::string encodedPath;
    };
    const Row rows[] = {
        {"small file", {small_.string()}, small_.string()},
        {"empty file", {empty_.string()}, empty_.string()},
        {"file of many blocks", {large_.string()}, large_.string()},
        {"-- before a name that starts with -", {"--", "--help"}, "--help"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const uutest::RunResult result = uutest::run(command(row.arguments), {dir_.path(), {}, {}});
        EXPECT_EQ(result.exitCode, EX_OK);
        EXPECT_EQ(result.err, "");
        const fs::path file = dir_.path() / row.encodedPath;
        EXPECT_TRUE(result.out == UUEncode::EncodeFile(file.string()))
            << "the output differs from EncodeFile's text";
    }
}

// A file that cannot be encoded: one line on standard error naming it and the reason, nothing
// on standard output, EX_NOINPUT. There is no mode-000 case: the tests run as root, who reads
// such a file all the same.
TEST_F(UUEncodeTool, ReportsAFileItCannotEncode) {
    struct Row {
        std::string name;
        std::string path;
        std::string reason;
    };
    const Row rows[] = {
        {"missing file", (dir_.path() / "missing").string(), std::strerror(ENOENT)},
        {"directory", (dir_.path() / "folder").string(), std::strerror(EISDIR)},
        {"path through a file", (small_ / "x").string(), std::strerror(ENOTDIR)},
        {"FIFO", (dir_.path() / "fifo").string(), "Not a regular file"},
        // Opens, but reading address 0 of the tool's own memory fails.
        {"read fails after the open", "/proc/self/mem", std::strerror(EIO)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const uutest::RunResult result = uutest::run(command({row.path}));
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, EX_NOINPUT);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "quillmast-uuencode: " + row.path + ": " + row.reason + "\n");
    }
}

// A name the begin line must not carry is refused before anything is written: one line on
// standard error that shows the path with its control characters as \xHH, nothing on standard
// output, EX_DATAERR. A Cyrillic name goes through.
TEST_F(UUEncodeTool, RefusesANameTheBeginLineMustNotCarry) {
    const fs::path evil = dir_.write("x\nbegin 755 evil.sh", "abc");
    const fs::path cyrillic = dir_.write("Привет.txt", "abc");
    const std::string folder = (dir_.path() / "folder").string() + "/";
    struct Row {
        std::string name;
        std::string path;
        int exitCode;
        std::string err;
    };
    const Row rows[] = {
        {"line feed in the name of a file that exists", evil.string(), EX_DATAERR,
         "quillmast-uuencode: \"" + dir_.path().string() +
             "/x\\x0Abegin 755 evil.sh\": the name holds the control character U+000A, which "
             "the begin line must not carry\n"},
        {"escape in the name of a file that does not exist", "a\x1b]0;title\x07", EX_DATAERR,
         "quillmast-uuencode: \"a\\x1B]0;title\\x07\": the name holds the control character "
         "U+001B, which the begin line must not carry\n"},
        {"path ending in a slash", folder, EX_DATAERR,
         "quillmast-uuencode: \"" + folder +
             "\": the path ends in \"/\", so there is no name for the begin line\n"},
        {"Cyrillic name", cyrillic.string(), EX_OK, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const uutest::RunResult result = uutest::run(command({row.path}));
        EXPECT_EQ(result.exitCode, row.exitCode);
        EXPECT_EQ(result.err, row.err);
        if (row.exitCode == EX_OK) {
            EXPECT_TRUE(result.out.starts_with("begin 664 Привет.txt\n#86)C\n")) << result.out;
        } else {
            EXPECT_EQ(result.out, "");
        }
    }
}

TEST_F(UUEncodeTool, AnswersItsCommandLine) {
    struct Row {
        std::string name;
        std::vector<std::string> arguments;
        int exitCode;
        bool usageOnOut;
        bool usageOnErr;
        std::string out;
        // The first line on standard error, before the usage; not compared when empty.
        std::string said{};
    };
    const Row rows[] = {
        {"no FILE", {}, EX_USAGE, false, true, "", "quillmast-uuencode: no FILE given"},
        {"two files", {small_.string(), empty_.string()}, EX_USAGE, false, true, ""},
        {"unknown option",
         {"-x", small_.string()},
         EX_USAGE,
         false,
         true,
         "",
         "quillmast-uuencode: unknown option '-x'"},
        {"-- with no FILE after it", {"--"}, EX_USAGE, false, true, ""},
        {"--help", {"--help"}, EX_OK, true, false, ""},
        {"--version", {"--version"}, EX_OK, false, false, "quillmast-uuencode 1.00\n"},
        {"-h", {"-h"}, EX_OK, true, false, ""},
        {"-V", {"-V"}, EX_OK, false, false, "quillmast-uuencode 1.00\n"},
        {"unknown long option",
         {"--bogus", small_.string()},
         EX_USAGE,
         false,
         true,
         "",
         "quillmast-uuencode: unknown option '--bogus'"},
        {"a value for an option that takes none",
         {"--help=x"},
         EX_USAGE,
         false,
         true,
         "",
         "quillmast-uuencode: option '--help' takes no value"},
        {"a value for an abbreviated option",
         {"--vers=2"},
         EX_USAGE,
         false,
         true,
         "",
         "quillmast-uuencode: option '--vers' takes no value"},
        {"an option after FILE is a FILE", {small_.string(), "--help"}, EX_USAGE, false, true, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const uutest::RunResult result = uutest::run(command(row.arguments));
        EXPECT_EQ(result.exitCode, row.exitCode);
        if (row.usageOnOut) {
            EXPECT_TRUE(result.out.starts_with("Usage: quillmast-uuencode FILE\n")) << result.out;
        } else {
            EXPECT_EQ(result.out, row.out);
        }
        if (row.usageOnErr) {
            EXPECT_NE(result.err.find("\nUsage: quillmast-uuencode FILE\n"), std::string::npos)
                << result.err;
            if (!row.said.empty()) {
                EXPECT_EQ(result.err.substr(0, result.err.find('\n')), row.said);
            }
        } else {
            EXPECT_EQ(result.err, "");
        }
    }
}

TEST_F(UUEncodeTool, ReportsAFailedWrite) {
    const uutest::RunResult result = uutest::run(command({small_.string()}), {{}, "/dev/full", {}});
    EXPECT_EQ(result.exitCode, EX_IOERR);
    EXPECT_EQ(result.err,
              std::string("quillmast-uuencode: standard output: ") + std::strerror(ENOSPC) + "\n");
    EXPECT_EQ(lineCount(result.err), 1u);
}

// Started with standard descriptors closed, the tool writes its text or its error where they
// stand, or fails to, as it would with them closed; the file it reads never takes their place.
TEST_F(UUEncodeTool, BehavesWithStandardDescriptorsClosed) {
    const std::string badDescriptor =
        std::string("quillmast-uuencode: standard output: ") + std::strerror(EBADF) + "\n";
    struct Row {
        std::string name;
        std::vector<int> closed;
        std::string path;
        int exitCode;
        bool encoded;
        std::string err;
    };
    const Row rows[] = {
        {"standard input", {0}, small_.string(), EX_OK, true, ""},
        {"standard error", {2}, small_.string(), EX_OK, true, ""},
        {"standard input and error", {0, 2}, large_.string(), EX_OK, true, ""},
        {"standard output", {1}, small_.string(), EX_IOERR, false, badDescriptor},
        {"standard input and output", {0, 1}, small_.string(), EX_IOERR, false, badDescriptor},
        {"all three", {0, 1, 2}, small_.string(), EX_IOERR, false, ""},
        {"standard input, missing file",
         {0},
         (dir_.path() / "missing").string(),
         EX_NOINPUT,
         false,
         "quillmast-uuencode: " + (dir_.path() / "missing").string() + ": " +
             std::strerror(ENOENT) + "\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        uutest::RunOptions options;
        options.closedDescriptors = row.closed;
        const uutest::RunResult result = uutest::run(command({row.path}), options);
        EXPECT_EQ(result.exitCode, row.exitCode);
        EXPECT_TRUE(result.out == (row.encoded ? UUEncode::EncodeFile(row.path) : ""))
            << "standard output holds " << result.out.size() << " octets";
        EXPECT_EQ(result.err, row.err);
    }
}

// The tool never holds the whole text: encoding 64 MiB takes no more memory than 3 bytes.
TEST_F(UUEncodeTool, KeepsItsMemoryFlat) {
    const fs::path big = dir_.path() / "sparse-64MiB";
    dir_.write(big.filename(), "");
    // A sparse file: it reads as zeros and takes no room on the disk.
    fs::resize_file(big, 64u << 20);

    const uutest::RunResult smallRun =
        uutest::run(command({small_.string()}), {{}, "/dev/null", {}});
    const uutest::RunResult bigRun = uutest::run(command({big.string()}), {{}, "/dev/null", {}});
    ASSERT_EQ(smallRun.exitCode, EX_OK);
    ASSERT_EQ(bigRun.exitCode, EX_OK) << bigRun.err;
    // The whole text would be 88 MiB; the tool's blocks are well under 1 MiB.
    EXPECT_LT(bigRun.maxResidentKiB, smallRun.maxResidentKiB + 8 * 1024);
}

} // namespace
