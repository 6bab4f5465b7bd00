// The body file: looked at on threads of its own, in stretches whose findings are joined, and
// read from its start as the message goes out, as the file is then.

#include "send/file_body.h"

#include "exchange/body_scan.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace cli {
namespace {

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
    FileBody open() const { return FileBody(::open(path_.c_str(), O_RDONLY | O_CLOEXEC), path_); }

    static std::string readAll(FileBody &body) {
        body.rewind();
        std::string text;
        for (int parts = 0; parts < 100000; ++parts) {
            const std::string_view part = body.next();
            if (part.empty()) {
                return text;
            }
            text += part;
        }
        ADD_FAILURE() << "the body did not end";
        return text;
    }

    std::string path_;
};

// Large enough to be looked at in stretches at the same time on a machine with more than one
// core: lines of at most 998 octets, with one octet that changes the facts put at and around
// every place where two, three or four stretches meet.
TEST_F(FileBodyTest, StretchesLookedAtApartGiveTheFactsOfTheWhole) {
    std::string base;
    for (std::size_t line = 0; base.size() < (std::size_t{17} << 20); ++line) {
        base += std::string(line % 997, 'a' + static_cast<char>(line % 26)) + "\n";
    }
    struct Change {
        const char *name;
        std::string text; // Put over what stands at the place.
    };
    const Change changes[] = {
        {"none", {}},
        {"a line of 999 octets", std::string(999, 'x')},
        {"a line of 998 octets", "\n" + std::string(998, 'x') + "\n"},
        {"a NUL", std::string(1, '\0')},
        {"an octet that is not ASCII", "\xC3\xA9"},
    };
    std::vector<std::size_t> places = {0};
    for (const std::size_t stretches : {2, 3, 4}) {
        for (std::size_t i = 1; i < stretches; ++i) {
            places.push_back(base.size() / stretches * i);
        }
    }
    for (const Change &change : changes) {
        for (const std::size_t place : places) {
            for (const std::size_t before : {std::size_t{0}, std::size_t{1}, std::size_t{500}}) {
                if (change.text.empty() && place + before > 0) {
                    continue;
                }
                std::string text = base;
                const std::size_t at = place >= before ? place - before : 0;
                text.replace(at, change.text.size(), change.text);
                SCOPED_TRACE(std::string(change.name) + " at " + std::to_string(at));
                write(text);
                FileBody body = open();
                EXPECT_EQ(body.facts(), exchange::bodyFacts(text));
            }
        }
    }
}

// What goes out is the file as it is when it is read; the look before stays as it was, and
// the message writer holds the text to it.
TEST_F(FileBodyTest, ReadFromItsStartAsTheFileIsThen) {
    const std::string text = "first line\r\n.second\n" + std::string(200000, 'x') + "\nend";
    write(text);
    FileBody body = open();
    const exchange::BodyFacts looked = body.facts();
    EXPECT_EQ(looked, exchange::bodyFacts(text));
    EXPECT_EQ(readAll(body), text);
    EXPECT_EQ(readAll(body), text) << "read again from the start";
    write("changed \xC3\xA9\n");
    EXPECT_EQ(readAll(body), "changed \xC3\xA9\n");
    EXPECT_EQ(body.facts(), looked);
}

TEST_F(FileBodyTest, EmptyFile) {
    write("");
    FileBody body = open();
    EXPECT_EQ(body.facts(), exchange::BodyFacts{});
    EXPECT_EQ(readAll(body), "");
}

// A descriptor that cannot be read: the look and every read say why, naming the file.
TEST_F(FileBodyTest, UnreadableFileSaysWhy) {
    FileBody body(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC), "/tmp");
    try {
        body.facts();
        ADD_FAILURE() << "no error from the look";
    } catch (const exchange::BodyError &error) {
        EXPECT_STREQ(error.what(), "cannot read /tmp: Is a directory");
    }
    body.rewind();
    EXPECT_THROW(body.next(), exchange::BodyError);
}

} // namespace
} // namespace cli
