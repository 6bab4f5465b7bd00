// The body file: looked at once, before the exchange, and read from its start as the message
// goes out; a stream copied to a temporary file on the way, up to a limit.

#include "send/file_body.h"

#include "exchange/body_scan.h"
#include "send/tests/read_all.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace cli {
namespace {

using cli::testing::readAll;

// The read end of a pipe that a child process fills with the text and then closes.
int pipeOf(const std::string &text) {
    int ends[2];
    if (pipe(ends) != 0) {
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        std::size_t written = 0;
        while (written < text.size()) {
            const ssize_t count = write(ends[1], text.data() + written, text.size() - written);
            if (count <= 0) {
                _exit(1);
            }
            written += static_cast<std::size_t>(count);
        }
        _exit(0);
    }
    close(ends[1]);
    return ends[0];
}

void reapChildren() {
    while (waitpid(-1, nullptr, 0) > 0) {
    }
}

class FileBodyTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/quillmast-body-XXXXXX";
        const int descriptor = mkstemp(name);
        ASSERT_GE(descriptor, 0);
        close(descriptor);
        path_ = name;
    }
    void TearDown() override { std::remove(path_.c_str()); }

    void write(const std::string &text) const {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    }
    std::unique_ptr<FileBody> look() const {
        return FileBody::look(::open(path_.c_str(), O_RDONLY | O_CLOEXEC), path_);
    }

    std::string path_;
};

// Bodies larger than a part, with what decides the facts just before, at and after the place
// where one part of the look ends and the next begins.
std::vector<std::string> bodiesAcrossParts() {
    constexpr std::size_t part = 64 * 1024;
    std::string base;
    for (std::size_t line = 0; base.size() < 3 * part; ++line) {
        base += std::string(line % 997, 'a' + static_cast<char>(line % 26)) + "\n";
    }
    std::vector<std::string> bodies = {base, ""};
    for (const std::string &change : {std::string(999, 'x'), "\n" + std::string(998, 'x') + "\n",
                                      std::string(1, '\0'), std::string("\xC3\xA9")}) {
        for (const std::size_t at : {part - 500, part - 1, part, part + 1}) {
            std::string text = base;
            text.replace(at, change.size(), change);
            bodies.push_back(text);
        }
    }
    return bodies;
}

TEST_F(FileBodyTest, LookGivesTheFactsOfTheWholeFile) {
    for (const std::string &text : bodiesAcrossParts()) {
        SCOPED_TRACE(text.size());
        write(text);
        const std::unique_ptr<FileBody> body = look();
        EXPECT_EQ(body->facts(), exchange::bodyFacts(text));
        EXPECT_EQ(readAll(*body), text);
    }
}

// What goes out is read from the file as it is then; the facts stay those of the look, and
// the message writer holds the text to them.
TEST_F(FileBodyTest, ReadFromItsStartAsTheFileIsThen) {
    const std::string text = "first line\r\n.second\n" + std::string(200000, 'x') + "\nend";
    write(text);
    const std::unique_ptr<FileBody> body = look();
    const exchange::BodyFacts looked = body->facts();
    EXPECT_EQ(looked, exchange::bodyFacts(text));
    EXPECT_EQ(readAll(*body), text);
    EXPECT_EQ(readAll(*body), text) << "read again from the start";
    write("changed \xC3\xA9\n");
    EXPECT_EQ(readAll(*body), "changed \xC3\xA9\n");
    EXPECT_EQ(body->facts(), looked);
}

// Standard input redirected from a file that a program before has read part of: the body is
// what is left of it.
TEST_F(FileBodyTest, StartsWhereTheDescriptorStands) {
    write("skipped\nbody \xC3\xA9\n");
    const int descriptor = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(lseek(descriptor, 8, SEEK_SET), 8);
    const std::unique_ptr<FileBody> body = FileBody::look(descriptor, path_);
    EXPECT_EQ(body->facts(), exchange::bodyFacts("body \xC3\xA9\n"));
    EXPECT_EQ(readAll(*body), "body \xC3\xA9\n");
}

TEST_F(FileBodyTest, UnreadableFileSaysWhy) {
    try {
        FileBody::look(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC), "/tmp");
        ADD_FAILURE() << "no error from the look";
    } catch (const InputUnreadable &error) {
        EXPECT_STREQ(error.what(), "cannot read /tmp: Is a directory");
    }
    try {
        FileBody::spool(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC), "standard input", 10);
        ADD_FAILURE() << "no error from the copy";
    } catch (const InputUnreadable &error) {
        EXPECT_STREQ(error.what(), "cannot read standard input: Is a directory");
    }
}

// A stream is copied as it comes, whatever its size up to the limit; the copy has no name
// that another program could open, and reads back as the stream was.
TEST(SpooledBody, CopiesTheStreamUpToTheLimit) {
    char directory[] = "/tmp/quillmast-spool-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    setenv("TMPDIR", directory, 1);
    struct Case {
        std::string text;
        std::uint64_t limit;
        bool taken;
    };
    const std::string large = bodiesAcrossParts()[3];
    const Case cases[] = {
        {"", 0, true},
        {"a\n", 2, true},
        {"a\n", 1, false},
        {large, large.size(), true},
        {large, large.size() - 1, false},
        {large, 1000, false},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(std::to_string(row.text.size()) + " octets, limit " +
                     std::to_string(row.limit));
        const int stream = pipeOf(row.text);
        ASSERT_GE(stream, 0);
        try {
            const std::unique_ptr<FileBody> body =
                FileBody::spool(stream, "standard input", row.limit);
            EXPECT_TRUE(row.taken);
            EXPECT_EQ(body->facts(), exchange::bodyFacts(row.text));
            EXPECT_EQ(readAll(*body), row.text);
            DIR *listing = opendir(directory);
            ASSERT_NE(listing, nullptr);
            int entries = 0;
            while (readdir(listing) != nullptr) {
                ++entries;
            }
            closedir(listing);
            EXPECT_EQ(entries, 2) << "only . and .. in " << directory;
        } catch (const BodyTooLarge &error) {
            EXPECT_FALSE(row.taken);
            EXPECT_EQ(error.what(), "standard input is larger than the limit of " +
                                        std::to_string(row.limit) + " octets (--max-size)");
        }
        reapChildren();
    }
    unsetenv("TMPDIR");
    rmdir(directory);
}

} // namespace
} // namespace cli
