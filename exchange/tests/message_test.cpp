#include "exchange/message.h"

#include "exchange/message_detail.h"
#include "exchange/testing/decoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace exchange {
namespace {

using namespace detail;
using testing::decodeBase64;
using testing::decodeQuotedPrintable;
using testing::splitLines;

std::string repeat(std::string_view text, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += text;
    }
    return out;
}

// The subject as a reader gets it back: unfolded (RFC 5322 §3.2.2) and, when it is made of
// encoded-words, decoded word by word (RFC 2047 §6).
std::string readSubject(std::string_view header) {
    EXPECT_EQ(header.substr(0, 9), "SUBJECT: ");
    EXPECT_EQ(header.substr(header.size() - 2), "\r\n");
    const std::vector<std::string> lines = splitLines(header.substr(9, header.size() - 11));
    if (lines.front().rfind("=?UTF-8?B?", 0) != 0) {
        std::string unfolded;
        for (const std::string &line : lines) {
            unfolded += line;
        }
        return unfolded;
    }
    std::string decoded;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        std::string_view word = lines[n];
        if (n > 0) {
            EXPECT_EQ(word.front(), ' ');
            word.remove_prefix(1);
        }
        EXPECT_LE(word.size(), 75u) << "RFC 2047 §2";
        EXPECT_EQ(word.substr(0, 10), "=?UTF-8?B?");
        EXPECT_EQ(word.substr(word.size() - 2), "?=");
        const std::string part = decodeBase64(word.substr(10, word.size() - 12));
        // RFC 2047 §5 (3): no character is split between two words.
        EXPECT_NE(static_cast<unsigned char>(part.front()) & 0xC0, 0x80) << part;
        decoded += part;
    }
    return decoded;
}

struct BodyCase {
    const char *name;
    std::string body;
    bool eightBitAllowed;
    TransferEncoding encoding;
    /// What goes on the wire between the blank line and the closing CR LF CR LF "." CR LF.
    std::string wire;
};

const std::string cyrillic = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
const std::string cyrillicQuoted = "=D0=9F=D1=80=D0=B8=D0=B2=D0=B5=D1=82";

const BodyCase bodies[] = {
    {"Empty", "", false, TransferEncoding::SevenBit, ""},
    {"OneLine", "Hello", false, TransferEncoding::SevenBit, "Hello"},
    {"CrLf", "a\r\nb", false, TransferEncoding::SevenBit, "a\r\nb"},
    {"BareLf", "a\nb\n", false, TransferEncoding::SevenBit, "a\r\nb\r\n"},
    {"BareCr", "a\rb\r", false, TransferEncoding::SevenBit, "a\r\nb\r\n"},
    {"CrCrLf", "a\r\r\nb", false, TransferEncoding::SevenBit, "a\r\n\r\nb"},
    {"LfCr", "a\n\rb", false, TransferEncoding::SevenBit, "a\r\n\r\nb"},
    {"OnlyLineEnds", "\n\r\n\r", false, TransferEncoding::SevenBit, "\r\n\r\n\r\n"},
    {"DotAlone", ".", false, TransferEncoding::SevenBit, ".."},
    {"DotLineInside", "\n.\n", false, TransferEncoding::SevenBit, "\r\n..\r\n"},
    {"DotLineThenCommands", "Hi\r\n.\r\nQUIT\r\n", false, TransferEncoding::SevenBit,
     "Hi\r\n..\r\nQUIT\r\n"},
    {"DotsAfterEachLineEnd", ".a\r.b\n..c\r\n.", false, TransferEncoding::SevenBit,
     "..a\r\n..b\r\n...c\r\n.."},
    {"DotInsideALine", "a.b\n a.", false, TransferEncoding::SevenBit, "a.b\r\n a."},
    {"LongestLine", std::string(998, 'x'), false, TransferEncoding::SevenBit,
     std::string(998, 'x')},
    {"ControlCharactersAre7bit", "a\tb\x01", false, TransferEncoding::SevenBit, "a\tb\x01"},
    {"EightBit", cyrillic + "\n." + cyrillic, true, TransferEncoding::EightBit,
     cyrillic + "\r\n.." + cyrillic},
    {"EightBitRefused", cyrillic + "\n.", false, TransferEncoding::QuotedPrintable,
     cyrillicQuoted + "\r\n.."},
    {"LineOverTheLimit", std::string(999, 'x'), false, TransferEncoding::QuotedPrintable,
     repeat(std::string(75, 'x') + "=\r\n", 13) + std::string(24, 'x')},
    {"LongLineWithEightBitAllowed", std::string(999, 'x'), true, TransferEncoding::QuotedPrintable,
     repeat(std::string(75, 'x') + "=\r\n", 13) + std::string(24, 'x')},
    {"Nul", std::string("a\0b", 3), true, TransferEncoding::QuotedPrintable, "a=00b"},
    {"QuotedPrintableDotAfterASoftBreak", std::string(75, 'x') + ".y" + cyrillic, false,
     TransferEncoding::QuotedPrintable, std::string(75, 'x') + "=\r\n..y" + cyrillicQuoted},
};

MessageFields fieldsFor(const BodyCase &row) {
    return {"a@example.test",        "b@example.org",    "Hi", "Tue, 02 Jan 2024 03:04:05 +0000",
            "1@client.example.test", row.eightBitAllowed};
}

TEST(Message, BodyGoesOutIntact) {
    for (const BodyCase &row : bodies) {
        SCOPED_TRACE(row.name);
        const std::string text = composeMessage(fieldsFor(row), row.body);
        const std::size_t headerEnd = text.find("\r\n\r\n");
        ASSERT_NE(headerEnd, std::string::npos);
        const std::string header = text.substr(0, headerEnd + 2);
        EXPECT_NE(header.find(std::string("\r\nContent-Transfer-Encoding: ") +
                              describe(row.encoding) + "\r\n"),
                  std::string::npos)
            << header;
        const std::string rest = text.substr(headerEnd + 4);
        const std::string end = "\r\n\r\n.\r\n";
        ASSERT_GE(rest.size(), end.size());
        EXPECT_EQ(rest.substr(rest.size() - end.size()), end);
        EXPECT_EQ(rest.substr(0, rest.size() - end.size()), row.wire);
        EXPECT_EQ(chooseTransferEncoding(row.body, row.eightBitAllowed), row.encoding);
    }
}

// The bodies above, and two that put many kinds of line and of encoded line together.
std::vector<BodyCase> pieceCases() {
    std::vector<BodyCase> cases(std::begin(bodies), std::end(bodies));
    const std::string mixed =
        ".a\r\n\r.\n\n.." + cyrillic + "\r\r\n.\r" + std::string(80, '.') + "\n";
    cases.push_back({"MixedLines", repeat(mixed, 4), true, TransferEncoding::EightBit, {}});
    cases.push_back({"QuotedPrintableLongLines",
                     repeat(std::string(74, 'x') + ".=" + cyrillic + " \t.", 6) + "\r\n." +
                         repeat(cyrillic, 90) + "\r" + std::string(1200, '.'),
                     false,
                     TransferEncoding::QuotedPrintable,
                     {}});
    return cases;
}

// The pieces joined must be the text composed at once, whatever the piece size: first pieces
// from 0 to the whole text put a cut after every line of the text on the wire, between CR and
// LF of the body, before "." line starts and at every soft break.
TEST(Message, PiecesMakeTheWholeText) {
    for (const BodyCase &row : pieceCases()) {
        SCOPED_TRACE(row.name);
        const MessageFields fields = fieldsFor(row);
        const std::string whole = composeMessage(fields, row.body);
        // The first piece is meant to hold an eighth of the piece size.
        for (std::size_t first = 0; first <= whole.size() + 1; ++first) {
            const std::size_t pieceSize = 8 * first;
            SCOPED_TRACE("pieces of " + std::to_string(pieceSize));
            MessageWriter writer(fields, bodyFacts(row.body), pieceSize);
            writer.feed(row.body);
            EXPECT_EQ(writer.encoding(), row.encoding);
            std::string joined;
            std::string piece;
            std::size_t meant = pieceSize / 8;
            for (std::size_t count = 0; !writer.done() && count <= whole.size(); ++count) {
                writer.next(piece);
                ASSERT_FALSE(piece.empty());
                joined += piece;
                if (writer.done()) {
                    break;
                }
                EXPECT_GE(piece.size(), meant);
                ASSERT_GE(piece.size(), 2u);
                EXPECT_EQ(piece.substr(piece.size() - 2), "\r\n");
                // Past the piece size by no more than its last line, after the header.
                const std::size_t lastLineEnd =
                    std::string_view(piece).substr(0, piece.size() - 2).rfind("\r\n");
                const std::size_t beforeLastLine =
                    lastLineEnd == std::string::npos ? 0 : lastLineEnd + 2;
                if (joined.size() > piece.size()) {
                    EXPECT_LT(beforeLastLine, std::max<std::size_t>(meant, 1));
                }
                meant = std::min(pieceSize, 2 * meant);
            }
            EXPECT_TRUE(writer.done());
            EXPECT_EQ(joined, whole);
            writer.next(piece);
            EXPECT_TRUE(piece.empty());
            if (HasFailure()) {
                return;
            }
        }
    }
}

// The message text from a body fed in these parts, each when the writer asks for it; a source
// gives no empty part but at its end. The writer knows the body's length from its facts and
// asks for no more.
std::string writeFromParts(const MessageFields &fields, std::string_view body,
                           std::vector<std::string_view> parts, std::size_t pieceSize) {
    std::erase_if(parts, [](std::string_view part) { return part.empty(); });
    MessageWriter writer(fields, bodyFacts(body), pieceSize);
    std::string joined;
    std::string piece;
    std::size_t fed = 0;
    for (std::size_t calls = 0; !writer.done() && calls <= 4 * (body.size() + 8); ++calls) {
        if (writer.next(piece)) {
            EXPECT_FALSE(writer.needsBody());
            joined += piece;
            continue;
        }
        EXPECT_TRUE(writer.needsBody());
        if (fed == parts.size()) {
            ADD_FAILURE() << "asked for more than the body";
            break;
        }
        writer.feed(parts[fed]);
        ++fed;
    }
    EXPECT_TRUE(writer.done());
    EXPECT_EQ(fed, parts.size());
    return joined;
}

// A body fed in parts, cut anywhere, even between the CR and the LF of a line end, inside a
// line over the size of a part or an encoded line, makes the text composed from it whole.
TEST(Message, BodyFedInPartsMakesTheWholeText) {
    for (const BodyCase &row : pieceCases()) {
        SCOPED_TRACE(row.name);
        const MessageFields fields = fieldsFor(row);
        const std::string whole = composeMessage(fields, row.body);
        const std::string_view body = row.body;
        for (const std::size_t pieceSize : {std::size_t{40}, MessageWriter::defaultPieceSize}) {
            SCOPED_TRACE("pieces of " + std::to_string(pieceSize));
            EXPECT_EQ(writeFromParts(fields, body, {body}, pieceSize), whole);
            std::vector<std::string_view> octets;
            for (std::size_t i = 0; i < body.size(); ++i) {
                octets.push_back(body.substr(i, 1));
            }
            EXPECT_EQ(writeFromParts(fields, body, octets, pieceSize), whole) << "octet by octet";
            for (std::size_t cut = 0; cut <= body.size(); ++cut) {
                ASSERT_EQ(writeFromParts(fields, body, {body.substr(0, cut), body.substr(cut)},
                                         pieceSize),
                          whole)
                    << "cut at " << cut;
            }
        }
    }
}

// The facts of a body given in parts, cut anywhere, are those of the body whole.
TEST(Message, FactsOfABodyInParts) {
    std::vector<std::string> texts;
    for (const BodyCase &row : pieceCases()) {
        texts.push_back(row.body);
    }
    for (const std::string_view end : {"\n", "\r", "\r\n"}) {
        texts.push_back(std::string(998, 'x') + std::string(end) + std::string(998, 'y'));
        texts.push_back(std::string(500, 'x') + std::string(end) + std::string(999, 'y'));
        texts.push_back(std::string(998, 'x') + std::string(end) + std::string(997, 'y') +
                        std::string(end) + std::string(998, 'z'));
    }
    for (const std::string &text : texts) {
        SCOPED_TRACE(::testing::PrintToString(text.substr(0, 40)));
        const BodyFacts whole = bodyFacts(text);
        BodyScanner octets;
        for (const char c : text) {
            octets.add(std::string_view(&c, 1));
        }
        EXPECT_EQ(octets.facts(), whole) << "octet by octet";
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            BodyScanner scanner;
            scanner.add(std::string_view(text).substr(0, cut));
            scanner.add(std::string_view(text).substr(cut));
            ASSERT_EQ(scanner.facts(), whole) << "cut at " << cut;
        }
    }
}

// Whether a body is UTF-8 (Unicode's Table 3-7), found the same whole, octet by octet and cut
// at every offset: a sequence cut between two parts is whole again once the second comes.
TEST(Message, FactsTellWhetherTheBodyIsUtf8) {
    const std::pair<std::string, bool> cases[] = {
        {"", false},
        {"plain ASCII\n", false},
        {cyrillic, false},
        {"\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xF0\x90\x80\x80 "
         "\xF4\x8F\xBF\xBF",
         false},
        {"caf\xE9 au lait", true},  // Latin-1
        {"\x80", true},             // a continuation with no start
        {"\xC0\xAF", true},         // overlong
        {"\xC1\xBF", true},         // overlong
        {"\xE0\x9F\xBF", true},     // overlong
        {"\xED\xA0\x80", true},     // a surrogate
        {"\xF0\x8F\xBF\xBF", true}, // overlong
        {"\xF4\x90\x80\x80", true}, // past U+10FFFF
        {"\xF5\x80\x80\x80", true},
        {"\xFF", true},
        {"\xD0", true}, // cut short at the end
        {"\xE2\x82", true},
        {"\xD0x", true}, // cut short by ASCII
        {cyrillic + "\xF0\x9F\x98", true},
        {"ok \xE2\x82\xAC then \xE9", true},
    };
    for (const auto &[text, notUtf8] : cases) {
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_EQ(bodyFacts(text).notUtf8, notUtf8);
        BodyScanner octets;
        for (const char c : text) {
            octets.add(std::string_view(&c, 1));
        }
        EXPECT_EQ(octets.facts().notUtf8, notUtf8) << "octet by octet";
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            BodyScanner scanner;
            scanner.add(std::string_view(text).substr(0, cut));
            scanner.add(std::string_view(text).substr(cut));
            EXPECT_EQ(scanner.facts().notUtf8, notUtf8) << "cut at " << cut;
        }
    }
}

// A body that changed after its facts were found is sent only while what is fed still fits
// the encoding they chose; the part that does not is never written.
TEST(Message, PartThatNoLongerFitsIsNotWritten) {
    struct Case {
        const char *name;
        std::string lookedAt;
        bool eightBitAllowed;
        std::string first;
        std::string second;
        bool fits;
    };
    const Case cases[] = {
        {"NotAsciiIn7bit", "a\n", true, "a\n", "b" + cyrillic, false},
        {"NulIn7bit", "a\n", false, "a\n", std::string("b\0", 2), false},
        {"LongLineAcrossParts", "a\n", false, std::string(500, 'x'), std::string(499, 'y'), false},
        {"NulIn8bit", cyrillic, true, cyrillic + "\n", std::string("b\0", 2), false},
        {"LongLineIn8bit", cyrillic, true, cyrillic, std::string(998, 'y'), false},
        {"AsciiIn8bit", cyrillic, true, "a\n", "b", true},
        {"AnythingInQuotedPrintable", cyrillic, false, "a", std::string("\0", 1) + repeat("y", 999),
         true},
        {"LineOf998", "a\n", false, std::string(500, 'x'), std::string(498, 'y'), true},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        // Of the length of what is fed: only what it holds differs from what was looked at.
        BodyFacts lookedAt = bodyFacts(row.lookedAt);
        lookedAt.size = row.first.size() + row.second.size();
        MessageWriter writer(
            {"a@example.test", "b@example.org", "Hi", "date", "1@host", row.eightBitAllowed},
            lookedAt);
        std::string piece;
        ASSERT_FALSE(writer.next(piece));
        writer.feed(row.first);
        ASSERT_FALSE(writer.next(piece));
        if (!row.fits) {
            EXPECT_THROW(writer.feed(row.second), BodyError);
            const std::string written = piece.substr(piece.find("\r\n\r\n") + 4);
            EXPECT_EQ(written.find(row.second.front()), std::string::npos) << written;
            continue;
        }
        writer.feed(row.second);
        EXPECT_TRUE(writer.next(piece));
        EXPECT_TRUE(writer.done());
    }
}

// A body whose length is not what was looked at goes out as it was looked at: one that grew
// is cut where it ended then, and one that ends early is not passed off as whole.
TEST(Message, BodyOfAnotherLength) {
    struct Case {
        const char *name;
        std::string lookedAt;
        std::vector<std::string> parts;
        std::string sent; // The body on the wire; empty when the writer refuses.
    };
    const Case cases[] = {
        {"Grew", "ab\n", {"ab\nmore\n"}, "ab\r\n"},
        {"GrewInALaterPart", "ab\ncd", {"ab\n", "cdef", "gh"}, "ab\r\ncd"},
        {"EndsEarly", "ab\ncd\n", {"ab\n", ""}, ""},
        {"EndsAtOnce", "ab", {""}, ""},
        {"EmptyGrew", "", {"x"}, ""},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        MessageWriter writer({"a@example.test", "b@example.org", "Hi", "date", "1@host", false},
                             bodyFacts(row.lookedAt));
        std::string text;
        std::string piece;
        std::size_t fed = 0;
        bool refused = false;
        for (std::size_t calls = 0; !writer.done() && calls < 16; ++calls) {
            if (writer.next(piece)) {
                text += piece;
                continue;
            }
            ASSERT_LT(fed, row.parts.size()) << "asked for more than the parts";
            try {
                writer.feed(row.parts[fed++]);
            } catch (const BodyError &error) {
                EXPECT_STREQ(error.what(), "the body changed while it was being sent");
                refused = true;
                break;
            }
        }
        const bool wholeSent = !row.sent.empty() || row.lookedAt.empty();
        EXPECT_EQ(refused, !wholeSent);
        if (wholeSent) {
            const std::string body = text.substr(text.find("\r\n\r\n") + 4);
            EXPECT_EQ(body, row.sent + "\r\n\r\n.\r\n");
        }
    }
}

// What the encoding rests on, octet by octet: the longest line between line ends of any kind,
// and whether any octet is non-ASCII or NUL.
TransferEncoding expectedEncoding(std::string_view body, bool eightBitAllowed) {
    std::size_t line = 0;
    std::size_t longest = 0;
    bool nonAscii = false;
    bool nul = false;
    for (const char c : body) {
        line = c == '\r' || c == '\n' ? 0 : line + 1;
        longest = std::max(longest, line);
        nonAscii = nonAscii || static_cast<unsigned char>(c) >= 0x80;
        nul = nul || c == '\0';
    }
    if (nul || longest > 998 || (nonAscii && !eightBitAllowed)) {
        return TransferEncoding::QuotedPrintable;
    }
    return nonAscii ? TransferEncoding::EightBit : TransferEncoding::SevenBit;
}

// The choice reads the body in words and blocks of 4 KiB, and skips ahead between line ends:
// one octet that decides it, at each place relative to those.
TEST(Message, TransferEncodingAtEveryPosition) {
    const std::size_t sizes[] = {0, 1, 7, 8, 9, 31, 33, 998, 999, 4095, 4096, 4097, 8193, 12300};
    const char deciders[] = {'\0', '\x80', '\xFF', '\x7F', '\r', '\n'};
    for (const std::size_t size : sizes) {
        for (const std::size_t lineLength : {std::size_t{40}, std::size_t{998}, size + 1}) {
            std::string base;
            for (std::size_t i = 0; i < size; ++i) {
                base += (i + 1) % (lineLength + 1) == 0 ? '\n' : 'x';
            }
            for (std::size_t at = 0; at < size; ++at) {
                const bool near = at < 40 || size - at < 40 || at % 4096 < 40 || at % 4096 > 4056;
                if (!near && at % 97 != 0) {
                    continue;
                }
                for (const char decider : deciders) {
                    std::string body = base;
                    body[at] = decider;
                    EXPECT_EQ(isEightBitBody(body),
                              expectedEncoding(body, true) == TransferEncoding::EightBit);
                    for (const bool eightBitAllowed : {false, true}) {
                        ASSERT_EQ(chooseTransferEncoding(body, eightBitAllowed),
                                  expectedEncoding(body, eightBitAllowed))
                            << "size " << size << ", lines of " << lineLength << ", octet "
                            << int(static_cast<unsigned char>(decider)) << " at " << at
                            << (eightBitAllowed ? ", 8bit allowed" : "");
                    }
                }
            }
        }
    }
}

// Lines of 998 and one of 999 octets, after every kind of line end and at every place.
TEST(Message, TransferEncodingLineLimit) {
    const std::string_view ends[] = {"\n", "\r", "\r\n", "\n\r", "\r\r\n"};
    for (std::size_t longLine = 0; longLine <= 6; ++longLine) {
        for (const std::string_view end : ends) {
            for (const std::string_view lastEnd : {std::string_view(), end}) {
                std::string body;
                for (std::size_t n = 0; n < 6; ++n) {
                    body += std::string(n == longLine ? 999 : 998, 'x');
                    body += n == 5 ? lastEnd : end;
                }
                SCOPED_TRACE(::testing::PrintToString(std::string(end)) + ", long line " +
                             std::to_string(longLine));
                EXPECT_EQ(chooseTransferEncoding(body, false),
                          longLine < 6 ? TransferEncoding::QuotedPrintable
                                       : TransferEncoding::SevenBit);
                // The same lines with one octet that is not ASCII.
                EXPECT_EQ(isEightBitBody(body + "\n\xC3\xA9"), longLine == 6);
            }
        }
    }
}

TEST(Message, HeaderInOrder) {
    const std::string text =
        composeMessage({"alice@example.test", "bob@example.org", cyrillic + " and more",
                        "Tue, 02 Jan 2024 03:04:05 +0000", "20240102.1a2b@[IPv6:::1]", false},
                       "body");
    EXPECT_EQ(text, "X-Mailer: Tarnwick v0.1b ;)\r\n"
                    "FROM: alice@example.test\r\n"
                    "TO: bob@example.org\r\n"
                    "SUBJECT: =?UTF-8?B?0J/RgNC40LLQtdGCIGFuZCBtb3Jl?=\r\n"
                    "Date: Tue, 02 Jan 2024 03:04:05 +0000\r\n"
                    "Message-ID: <20240102.1a2b@[IPv6:::1]>\r\n"
                    "MIME-Version: 1.0\r\n"
                    "Content-Type: text/plain; charset=UTF-8\r\n"
                    "Content-Transfer-Encoding: 7bit\r\n"
                    "\r\n"
                    "body\r\n"
                    "\r\n"
                    ".\r\n");
}

TEST(Message, ContentTypeNamesTheCharset) {
    MessageFields fields{"a@example.test", "b@example.org", "s", "date", "id@example.test", true};
    fields.charset = "ISO-8859-1";
    const std::string text = composeMessage(fields, "caf\xE9");
    EXPECT_NE(text.find("\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n"
                        "Content-Transfer-Encoding: 8bit\r\n\r\ncaf\xE9\r\n"),
              std::string::npos)
        << text;
}

TEST(Message, QuotedPrintable) {
    const std::pair<std::string, std::string> cases[] = {
        {"a=b", "a=3Db"},
        {"end ", "end=20"},
        {"end\t", "end=09"},
        {" \r\n\t\r\nx", "=20\r\n=09\r\nx"},
        {"in between", "in between"},
        {"~!\x7f\x1f", "~!=7F=1F"},
        {cyrillic, cyrillicQuoted},
        {std::string(76, 'x'), std::string(76, 'x')},
        {std::string(77, 'x'), std::string(75, 'x') + "=\r\nxx"},
        {std::string(74, 'x') + "=y", std::string(74, 'x') + "=\r\n=3Dy"},
        {std::string(73, 'x') + "=", std::string(73, 'x') + "=3D"},
        {std::string(74, 'x') + "=", std::string(74, 'x') + "=\r\n=3D"},
        {std::string(75, 'x') + " ", std::string(75, 'x') + "=\r\n=20"},
        {std::string(74, 'x') + " y", std::string(74, 'x') + " y"},
        {std::string(75, 'x') + " y", std::string(75, 'x') + "=\r\n y"},
    };
    for (const auto &[text, encoded] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(quotedPrintable(text), encoded);
    }
}

// Whatever the text, each encoded line keeps to 76 characters, ends in no blank, and decodes
// back to the text.
TEST(Message, QuotedPrintableDecodesBack) {
    const std::string pattern = "a \t=." + cyrillic + std::string("\0\x7f", 2) + "\r\n";
    for (std::size_t length = 0; length < 400; ++length) {
        std::string text;
        for (std::size_t i = 0; i < length; ++i) {
            text += pattern[(i * 7 + length) % pattern.size()];
        }
        text = normaliseLineEnds(text);
        SCOPED_TRACE(::testing::PrintToString(text));
        const std::string encoded = quotedPrintable(text);
        for (const std::string &line : splitLines(encoded)) {
            EXPECT_LE(line.size(), 76u);
            if (!line.empty()) {
                EXPECT_TRUE(line.back() != ' ' && line.back() != '\t');
            }
        }
        EXPECT_EQ(decodeQuotedPrintable(encoded), text);
        if (HasFailure()) {
            return;
        }
    }
}

TEST(Message, Subject) {
    const std::pair<std::string, std::string> exact[] = {
        {"", "SUBJECT: \r\n"},
        {"Hello", "SUBJECT: Hello\r\n"},
        {cyrillic, "SUBJECT: =?UTF-8?B?0J/RgNC40LLQtdGC?=\r\n"},
        {"bell\x07", "SUBJECT: =?UTF-8?B?YmVsbAc=?=\r\n"},
        // Text that looks like an encoded-word is encoded itself (RFC 2047 §5), so that a reader
        // shows it as typed, not what it decodes to.
        {"=?UTF-8?B?SGk=?=", "SUBJECT: =?UTF-8?B?PT9VVEYtOD9CP1NHaz0/PQ==?=\r\n"},
        {"= ? =", "SUBJECT: = ? =\r\n"},
        {"?= and =", "SUBJECT: ?= and =\r\n"},
        {std::string(69, 'x'), "SUBJECT: " + std::string(69, 'x') + "\r\n"},
        {repeat("word ", 20),
         "SUBJECT: word word word word word word word word word word word word word word\r\n"
         " word word word word word word \r\n"},
    };
    for (const auto &[subject, header] : exact) {
        SCOPED_TRACE(subject);
        EXPECT_EQ(subjectHeader(subject), header);
    }

    const std::string subjects[] = {
        repeat("word ", 20),
        repeat("w", 60) + "   " + repeat("x", 70) + "\t" + repeat("y", 5),
        "    leading blanks " + repeat("z", 80),
        repeat("x", 989),
        repeat("x", 990),
        repeat("x", 2000) + " tail",
        repeat(cyrillic, 30),
        "a" + repeat(cyrillic, 30),
        "ab" + repeat("\xF0\x9F\x93\xAE", 40),
        "bell\x07" + repeat(" long", 40),
        "Invoice =?UTF-8?B?UEFJRCDinJQ=?= overdue",
        "=?",
        "a=?b",
        "=?iso-8859-1?q?caf=E9?=",
        repeat("word ", 20) + "=?UTF-8?Q?x?=",
    };
    for (const std::string &subject : subjects) {
        SCOPED_TRACE(subject);
        const std::string header = subjectHeader(subject);
        const std::vector<std::string> lines = splitLines(header.substr(0, header.size() - 2));
        for (std::size_t n = 0; n < lines.size(); ++n) {
            const std::string &line = lines[n];
            EXPECT_LE(line.size(), 998u);
            // Only a line with no blank to fold at, past its own leading ones, may be longer.
            const std::size_t word = line.find_first_not_of(" \t", n == 0 ? 9 : 0);
            const std::size_t foldPoint = line.find_first_of(" \t", word);
            const bool foldable = foldPoint != std::string::npos &&
                                  line.find_first_not_of(" \t", foldPoint) != std::string::npos;
            if (foldable) {
                EXPECT_LE(line.size(), 78u) << line;
            }
            EXPECT_NE(word, std::string::npos) << "a line of blanks";
        }
        EXPECT_EQ(readSubject(header), subject);
        if (subject.find("=?") != std::string::npos) {
            EXPECT_TRUE(header.starts_with("SUBJECT: =?UTF-8?B?")) << header;
        }
    }
}

// The mailboxes separated by commas, whatever separated them as typed; display names that are
// not ASCII in encoded-words; lines folded between words.
TEST(Message, AddressHeader) {
    struct Case {
        const char *prefix;
        std::string list;
        std::string header;
    };
    const Case cases[] = {
        {"FROM: ", "", "FROM: \r\n"},
        {"FROM: ", "<>", "FROM: <>\r\n"},
        {"TO: ", "a@x.test; b@x.test", "TO: a@x.test, b@x.test\r\n"},
        {"TO: ", ";a@x.test,,b@x.test,", "TO: a@x.test, b@x.test\r\n"},
        {"TO: ", "\"Doe, Bob\" <b@x.test>;Carol <c@x.test>",
         "TO: \"Doe, Bob\" <b@x.test>, Carol <c@x.test>\r\n"},
        {"FROM: ", "Алиса <a@x.test>", "FROM: =?UTF-8?B?0JDQu9C40YHQsA==?= <a@x.test>\r\n"},
        // The name a reader shows: the quoted string without its quotes.
        {"CC: ", "\"Пример, Алиса\" <a@x.test>",
         "CC: =?UTF-8?B?0J/RgNC40LzQtdGALCDQkNC70LjRgdCw?= <a@x.test>\r\n"},
        {"TO: ", "\"=?x?=\" <a@x.test>", "TO: =?UTF-8?B?PT94Pz0=?= <a@x.test>\r\n"},
        {"TO: ",
         "u100@example.test, u101@example.test, u102@example.test, u103@example.test, "
         "u104@example.test, u105@example.test",
         "TO: u100@example.test, u101@example.test, u102@example.test,\r\n"
         " u103@example.test, u104@example.test, u105@example.test\r\n"},
        {"TO: ", "Очень длинное имя получателя письма <a@x.test>",
         "TO: =?UTF-8?B?0J7Rh9C10L3RjCDQtNC70LjQvdC90L7QtSDQuNC80Y8g0L/QvtC70YPRh9Cw?=\r\n"
         " =?UTF-8?B?0YLQtdC70Y8g0L/QuNGB0YzQvNCw?= <a@x.test>\r\n"},
        // A word as long as its line's room allows: 78 characters with the longer name.
        {"Reply-To: ", "Очень длинное имя получателя письма <a@x.test>",
         "Reply-To: =?UTF-8?B?0J7Rh9C10L3RjCDQtNC70LjQvdC90L7QtSDQuNC80Y8g0L/QvtC70YM=?=\r\n"
         " =?UTF-8?B?0YfQsNGC0LXQu9GPINC/0LjRgdGM0LzQsA==?= <a@x.test>\r\n"},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.list);
        EXPECT_EQ(addressHeader(row.prefix, row.list), row.header);
    }
}

TEST(Message, Date) {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 2;
    tm.tm_wday = 2;
    tm.tm_hour = 3;
    tm.tm_min = 4;
    tm.tm_sec = 5;
    const std::pair<long, std::string> cases[] = {
        {0, "Tue, 02 Jan 2024 03:04:05 +0000"},
        {3 * 3600, "Tue, 02 Jan 2024 03:04:05 +0300"},
        {-(5 * 3600 + 30 * 60), "Tue, 02 Jan 2024 03:04:05 -0530"},
        {5 * 3600 + 45 * 60, "Tue, 02 Jan 2024 03:04:05 +0545"},
        {14 * 3600, "Tue, 02 Jan 2024 03:04:05 +1400"},
    };
    for (const auto &[offset, text] : cases) {
        EXPECT_EQ(rfc5322Date(tm, offset), text);
    }
    tm.tm_mon = 11;
    tm.tm_mday = 31;
    tm.tm_wday = 0;
    tm.tm_hour = 23;
    EXPECT_EQ(rfc5322Date(tm, 0), "Sun, 31 Dec 2024 23:04:05 +0000");
    // The tests run in UTC.
    EXPECT_EQ(localDate(1704164645), "Tue, 02 Jan 2024 03:04:05 +0000");
}

// Every text of up to 7 octets made of "a", ".", CR and LF, against a reading octet by octet:
// CR LF, a bare CR and a bare LF each end a line, and a line that starts with "." gets another.
TEST(Message, LineEndsAndDotStuffingOfEveryShortText) {
    const char alphabet[] = {'a', '.', '\r', '\n'};
    for (std::size_t length = 0; length <= 7; ++length) {
        std::size_t count = 1;
        for (std::size_t i = 0; i < length; ++i) {
            count *= 4;
        }
        for (std::size_t number = 0; number < count; ++number) {
            std::string text;
            for (std::size_t i = 0, n = number; i < length; ++i, n /= 4) {
                text += alphabet[n % 4];
            }
            std::string expected;
            bool lineStart = true;
            for (std::size_t i = 0; i < text.size(); ++i) {
                if (text[i] == '\r' || text[i] == '\n') {
                    expected += "\r\n";
                    i += text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
                    lineStart = true;
                    continue;
                }
                if (lineStart && text[i] == '.') {
                    expected += '.';
                }
                expected += text[i];
                lineStart = false;
            }
            ASSERT_EQ(dotStuff(text), expected) << ::testing::PrintToString(text);
        }
    }
}

TEST(Message, LineEndsAndDotStuffing) {
    EXPECT_EQ(normaliseLineEnds("a\rb\nc\r\nd\r\r\n\n\r"), "a\r\nb\r\nc\r\nd\r\n\r\n\r\n\r\n");
    EXPECT_EQ(dotStuff(".\r\n..\r\na.\r\n.a"), "..\r\n...\r\na.\r\n..a");
}

} // namespace
} // namespace exchange
