#include "exchange/reply_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace exchange {
namespace {

struct ReaderCase {
    const char *name;
    std::string input;
    /// Each complete reply as "code|text".
    std::vector<std::string> replies = {};
    /// The reason of the failure that ends the input; empty when there is none.
    std::string error = {};
    /// Whether bytes of an unfinished reply remain at the end.
    bool unfinished = false;
    /// What the reader shows of the reply that broke the syntax, the line that broke it last.
    std::string rejected = {};
};

std::string repeat(char c, std::size_t count) {
    return std::string(count, c);
}

const std::string lineLimit = repeat('x', ReplyReader::maxLineOctets - 4);
const std::string noCode = "a reply line does not start with a three-digit code";

const ReaderCase cases[] = {
    {"OneLine", "220 mx.example.test ESMTP\r\n", {"220|220 mx.example.test ESMTP\r\n"}},
    {"CodeAlone", "250\r\n", {"250|250\r\n"}},
    {"MultiLine",
     "250-mx.example.test\r\n250-SIZE 1000\r\n250 HELP\r\n",
     {"250|250-mx.example.test\r\n250-SIZE 1000\r\n250 HELP\r\n"}},
    {"BareLineFeeds", "250-a\n250 b\n", {"250|250-a\n250 b\n"}},
    {"MixedLineEnds", "250-a\n250 b\r\n", {"250|250-a\n250 b\r\n"}},
    {"ContinuationWithoutText", "250-\r\n250 \r\n", {"250|250-\r\n250 \r\n"}},
    {"CarriageReturnInsideALine", "250 a\rb\r\n", {"250|250 a\rb\r\n"}},
    {"TwoReplies", "250 a\r\n354 b\r\n", {"250|250 a\r\n", "354|354 b\r\n"}},
    {"Unfinished", "250-a\r\n250 b", {}, "", true},
    {"UnfinishedAfterAReply", "250 a\r\n2", {"250|250 a\r\n"}, "", true},
    {"LongestLine", "250 " + lineLimit + "\r\n", {"250|250 " + lineLimit + "\r\n"}},
    {"LongestLineWithBareLineFeed", "250 " + lineLimit + "\n", {"250|250 " + lineLimit + "\n"}},
    {"LineOverTheLimit", "250 " + lineLimit + "x\r\n", {}, "a reply line is over 2048 octets"},
    {"EndlessLine", "250 " + repeat('x', 100000), {}, "a reply line is over 2048 octets"},
    {"LongestLineAwaitingItsLineFeed", "250 " + lineLimit + "\r", {}, "", true},
    {"LineOverTheLimitAwaitingMore",
     "250 " + lineLimit + "x",
     {},
     "a reply line is over 2048 octets"},
    {"EmptyLine", "\r\n", {}, noCode, false, "\r\n"},
    {"Words", "hello\r\n", {}, noCode, false, "hello\r\n"},
    {"ShortCode", "25\r\n", {}, noCode, false, "25\r\n"},
    {"FourDigits", "2500\r\n", {}, noCode, false, "2500\r\n"},
    {"TabAfterCode", "250\tok\r\n", {}, noCode, false, "250\tok\r\n"},
    {"LeadingBlank", " 250 ok\r\n", {}, noCode, false, " 250 ok\r\n"},
    {"LettersInCode", "2x0 ok\r\n", {}, noCode, false, "2x0 ok\r\n"},
    {"CodesDiffer",
     "250-a\r\n251 b\r\n",
     {},
     "the lines of a reply carry different codes",
     false,
     "250-a\r\n251 b\r\n"},
    {"GarbageAfterAReply", "250 a\r\nxyz\r\n", {"250|250 a\r\n"}, noCode, false, "xyz\r\n"},
    {"HttpStatusLine",
     "HTTP/1.0 400 Bad Request\r\n\r\n",
     {},
     noCode,
     false,
     "HTTP/1.0 400 Bad Request\r\n"},
    {"LetterOForADigit", "25O hi\r\n", {}, noCode, false, "25O hi\r\n"},
    {"GarbageAfterAContinuation",
     "250-mx\r\n250-SIZE 10\r\nSIZE 100\r\n250 ok\r\n",
     {},
     noCode,
     false,
     "250-mx\r\n250-SIZE 10\r\nSIZE 100\r\n"},
    // The limit counts octets as they came, whatever text they make.
    {"InvalidOctetsWithinTheLimit",
     "250 " + repeat('\xFF', ReplyReader::maxLineOctets - 4) + "\r\n",
     {"250|250 " + repeat('\xFF', ReplyReader::maxLineOctets - 4) + "\r\n"}},
    {"InvalidOctetsOverTheLimit",
     "250 " + repeat('\xFF', ReplyReader::maxLineOctets - 3) + "\r\n",
     {},
     "a reply line is over 2048 octets"},
};

// Feeds the pieces in turn and reads every reply out of them.
ReaderCase readAll(const std::vector<std::string> &pieces) {
    ReaderCase got{"", "", {}, ""};
    ReplyReader reader;
    bool inside = false;
    for (const std::string &piece : pieces) {
        std::string_view rest = piece;
        while (true) {
            const ReplyReader::Status status = reader.read(rest);
            if (status == ReplyReader::Status::Failed) {
                got.error = reader.error();
                got.rejected = reader.rejectedText();
                return got;
            }
            if (status == ReplyReader::Status::NeedMore) {
                inside = inside || !piece.empty();
                EXPECT_TRUE(rest.empty());
                break;
            }
            const Reply reply = reader.takeReply();
            got.replies.push_back(std::to_string(reply.code) + "|" + reply.text);
            inside = false;
            if (rest.empty()) {
                break;
            }
        }
    }
    got.unfinished = inside;
    return got;
}

class ReplyReaderTest : public ::testing::TestWithParam<ReaderCase> {
protected:
    void check(const std::vector<std::string> &pieces) {
        const ReaderCase got = readAll(pieces);
        EXPECT_EQ(got.replies, GetParam().replies);
        EXPECT_EQ(got.error, GetParam().error);
        EXPECT_EQ(got.unfinished, GetParam().unfinished);
        EXPECT_EQ(got.rejected, GetParam().rejected);
    }
};

TEST_P(ReplyReaderTest, Whole) {
    check({GetParam().input});
}

TEST_P(ReplyReaderTest, ByteByByte) {
    std::vector<std::string> pieces;
    for (const char c : GetParam().input) {
        pieces.emplace_back(1, c);
    }
    check(pieces);
}

TEST_P(ReplyReaderTest, SplitAtEveryOffset) {
    const std::string &input = GetParam().input;
    for (std::size_t at = 1; at < input.size() && at < 5000; ++at) {
        SCOPED_TRACE("split at " + std::to_string(at));
        check({input.substr(0, at), input.substr(at)});
        if (HasFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplyReaderTest, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The reply's text after each code, line by line, is what EHLO keywords are read from.
TEST(ReplyReader, KeepsTheTextOfEachLine) {
    ReplyReader reader;
    std::string_view input = "250-mx.example.test\r\n250-8BITMIME\n250 SIZE 100\r\n";
    ASSERT_EQ(reader.read(input), ReplyReader::Status::Complete);
    EXPECT_EQ(reader.takeReply().lines,
              (std::vector<std::string>{"mx.example.test", "8BITMIME", "SIZE 100"}));
}

// A reply may reach the limit exactly; one octet more fails, however the octets arrive.
TEST(ReplyReader, HoldsAtMostOneReplyOfTheLimit) {
    std::string atLimit;
    const std::string line = "250-" + std::string(2044, 'x') + "\r\n";
    while (ReplyReader::maxReplyOctets - atLimit.size() > line.size() + 6) {
        atLimit += line;
    }
    atLimit += "250 " + std::string(ReplyReader::maxReplyOctets - atLimit.size() - 6, 'y') + "\r\n";
    ASSERT_EQ(atLimit.size(), ReplyReader::maxReplyOctets);
    const std::string overLimit = atLimit.substr(0, atLimit.size() - 2) + "y\r\n";
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, atLimit.size()}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        const auto feed = [&](const std::string &input) {
            ReplyReader reader;
            ReplyReader::Status status = ReplyReader::Status::NeedMore;
            for (std::size_t at = 0; at < input.size() && status == ReplyReader::Status::NeedMore;
                 at += piece) {
                std::string_view rest = std::string_view(input).substr(at, piece);
                status = reader.read(rest);
            }
            return std::pair{status, reader.error()};
        };
        EXPECT_EQ(feed(atLimit).first, ReplyReader::Status::Complete);
        EXPECT_EQ(feed(overLimit),
                  std::pair(ReplyReader::Status::Failed, std::string("a reply is over 64 KiB")));
    }
}

} // namespace
} // namespace exchange
