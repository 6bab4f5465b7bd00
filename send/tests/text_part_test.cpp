// Files UU-encoded after the body: the text the encoder's streaming core writes as the file is
// read, the same as the one-shot encoder's, and the facts that decide how the text travels.

#include "send/text_part.h"
#include "send/file_body.h"

#include "exchange/testing/fakes.h"
#include "send/tests/read_all.h"
#include "uuencode.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace cli {
namespace {

using cli::testing::readAll;

using exchange::testing::TextSource;

std::string octets(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += static_cast<char>((i * 31 + 7) & 0xFF);
    }
    return text;
}

// A file of this content in a directory of its own, removed with it.
class TemporaryFile {
public:
    TemporaryFile(const std::string &name, const std::string &content) {
        char pattern[] = "/tmp/quillmast-text-part-XXXXXX";
        directory_ = mkdtemp(pattern);
        path_ = directory_ + "/" + name;
        std::ofstream(path_, std::ios::binary) << content;
    }
    ~TemporaryFile() {
        unlink(path_.c_str());
        rmdir(directory_.c_str());
    }
    const std::string &path() const { return path_; }

private:
    std::string directory_;
    std::string path_;
};

// Every length around a data line, given in parts of every awkward size, makes the one-shot
// encoder's text, twice over: the block reads its file again from the start.
TEST(UuBlock, TheEncodersText) {
    for (const std::size_t length : {0, 1, 44, 45, 46, 89, 90, 1000, 70000}) {
        const std::string content = octets(length);
        const TemporaryFile file("data.bin", content);
        const std::string expected = UUEncode::EncodeFile(file.path());
        for (const std::size_t partSize : {1, 7, 45, 65536}) {
            SCOPED_TRACE(std::to_string(length) + " octets in parts of " +
                         std::to_string(partSize));
            UuBlock block(std::make_unique<TextSource>(content, partSize), file.path());
            EXPECT_EQ(block.facts(), exchange::bodyFacts(expected));
            EXPECT_EQ(readAll(block), expected);
            EXPECT_EQ(readAll(block), expected);
        }
    }
    // The name alone decides whether the text is ASCII.
    UuBlock named(std::make_unique<TextSource>("x"), "/some/where/\xD0\xB0.txt");
    EXPECT_TRUE(named.facts().nonAscii);
    EXPECT_TRUE(readAll(named).starts_with("begin 664 \xD0\xB0.txt\n"));
    EXPECT_THROW(UuBlock(std::make_unique<TextSource>("x"), "a\nb"), UUEncode::NameError);
}

// A file that changed after it was looked at: one cut short ends the text with an error, what
// one grew by is left out.
TEST(UuBlock, FileOfAnotherLength) {
    struct LookedAtLonger : TextSource {
        using TextSource::TextSource;
        exchange::BodyFacts facts() override {
            exchange::BodyFacts facts = TextSource::facts();
            facts.size += 100;
            return facts;
        }
    };
    UuBlock shorter(std::make_unique<LookedAtLonger>(octets(200), 50), "a.bin");
    try {
        readAll(shorter);
        ADD_FAILURE() << "a file cut short was taken";
    } catch (const exchange::BodyError &error) {
        EXPECT_STREQ(error.what(), "the file \"a.bin\" changed while it was being sent");
    }
    auto grows = std::make_unique<TextSource>(octets(100));
    TextSource &file = *grows;
    UuBlock longer(std::move(grows), "a.bin");
    file.text += "more";
    const TemporaryFile original("a.bin", octets(100));
    EXPECT_EQ(readAll(longer), UUEncode::EncodeFile(original.path()));
}

// The body, a line end unless it is empty, and each block; the facts those of the whole, and
// each source cut to the length it was looked at.
TEST(TextWithBlocks, BodyThenBlocks) {
    const struct {
        const char *name;
        std::string body;
        std::string separator;
    } cases[] = {
        {"Text", "Hello,\r\n.\r\nsee below", "\n"},
        {"TextWithItsLineEnd", "Hello\n", "\n"},
        {"TextEndingInCr", "Hello\r", "\n"},
        {"EightBitText", "\xD0\x9F\xD1\x80", "\n"},
        {"NoText", "", ""},
    };
    const std::string first = octets(100);
    const std::string second = octets(7);
    const TemporaryFile one("one.bin", first);
    const TemporaryFile two("two.bin", second);
    const std::string blocks = UUEncode::EncodeFile(one.path()) + UUEncode::EncodeFile(two.path());
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::unique_ptr<exchange::BodySource>> parts;
        parts.push_back(
            std::make_unique<UuBlock>(std::make_unique<TextSource>(first, 9), "one.bin"));
        parts.push_back(std::make_unique<UuBlock>(std::make_unique<TextSource>(second), "two.bin"));
        TextWithBlocks text(std::make_unique<StringBody>(row.body, "KOI8-R"), std::move(parts));
        const std::string expected = row.body + row.separator + blocks;
        EXPECT_EQ(readAll(text), expected);
        EXPECT_EQ(text.facts(), exchange::bodyFacts(expected));
        EXPECT_EQ(text.charset(), "KOI8-R") << "the body's";
    }
    // A body file that grew is cut where it ended; one cut short fails.
    auto grows = std::make_unique<TextSource>("body");
    TextSource &body = *grows;
    std::vector<std::unique_ptr<exchange::BodySource>> parts;
    parts.push_back(std::make_unique<UuBlock>(std::make_unique<TextSource>(second), "two.bin"));
    TextWithBlocks text(std::move(grows), std::move(parts));
    body.text = "body and more";
    EXPECT_EQ(readAll(text), "body\n" + UUEncode::EncodeFile(two.path()));
    body.text = "bo";
    EXPECT_THROW(readAll(text), exchange::BodyError);
}

// A file looked at for its length alone: none of its octets is read before the message goes.
TEST(FileBody, MeasuredFile) {
    const TemporaryFile file("data.bin", octets(5000));
    const int descriptor = open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(lseek(descriptor, 1000, SEEK_SET), 1000);
    const std::unique_ptr<FileBody> body = FileBody::measure(descriptor, file.path());
    EXPECT_EQ(body->facts(), (exchange::BodyFacts{false, false, false, 4000}));
    EXPECT_EQ(readAll(*body), octets(5000).substr(1000));
}

} // namespace
} // namespace cli
