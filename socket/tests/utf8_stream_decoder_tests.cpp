#include "socket/utf8_stream_decoder.h"

#include "exchange/testing/utf8_cases.h"

#include <QString>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

const std::string fffd = "\xEF\xBF\xBD";

std::string decodeWhole(const std::string &bytes) {
    net::Utf8StreamDecoder decoder;
    std::string out;
    decoder.decode(bytes, out);
    decoder.finish(out);
    return out;
}

std::string decodeInPieces(const std::string &bytes, const std::vector<std::size_t> &cuts) {
    net::Utf8StreamDecoder decoder;
    std::string out;
    std::size_t start = 0;
    for (std::size_t cut : cuts) {
        decoder.decode(std::string_view(bytes).substr(start, cut - start), out);
        start = cut;
    }
    decoder.decode(std::string_view(bytes).substr(start), out);
    decoder.finish(out);
    return out;
}

/// The same text whole, byte by byte, and cut in two at every offset.
void expectSameEverySplit(const std::string &bytes, const std::string &expected) {
    EXPECT_EQ(decodeWhole(bytes), expected);
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < bytes.size(); ++i)
        everyByte.push_back(i);
    EXPECT_EQ(decodeInPieces(bytes, everyByte), expected) << "byte by byte";
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut)
        EXPECT_EQ(decodeInPieces(bytes, {cut}), expected) << "cut at " << cut;
}

struct Case {
    const char *name;
    std::string bytes;
    std::string expected;
};

const std::vector<Case> cases = {
    {"empty", "", ""},
    {"ASCII", "250 OK\r\n", "250 OK\r\n"},
    {"two-byte", "220 Привет\r\n", "220 Привет\r\n"},
    {"three-byte", "250 €\r\n", "250 €\r\n"},
    {"four-byte", "250 \xF0\x9F\x98\x80\r\n", "250 \xF0\x9F\x98\x80\r\n"},
    {"stray continuation", "250 \x80 x", "250 " + fffd + " x"},
    {"invalid lead byte", "\xFF\xFE ok", fffd + fffd + " ok"},
    {"two-byte cut short", "250 \xD0 ok", "250 " + fffd + " ok"},
    {"three-byte cut short",
     "\xE2\x82"
     "A",
     fffd + fffd + "A"},
    {"cut short before CR LF", "250 \xF0\x9F\x98\r\n", "250 " + fffd + fffd + fffd + "\r\n"},
    {"cut short at the end", "250 \xE2\x82", "250 " + fffd + fffd},
    {"overlong", "\xC0\xAF\xE0\x80\xAF", fffd + fffd + fffd + fffd + fffd},
    {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
    {"highest scalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"over U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
    {"new lead inside a sequence", "\xE2\xD0\x9F", fffd + "\xD0\x9F"},
};

TEST(Utf8StreamDecoder, EveryCaseEverySplit) {
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        expectSameEverySplit(row.bytes, row.expected);
    }
}

// The exchange's table of sequences at the edges of well-formed UTF-8: each case alone, and all
// of them in a row between ASCII, so that a cut falls at every offset of every sequence.
TEST(Utf8StreamDecoder, EdgesOfWellFormedUtf8EverySplit) {
    std::string all;
    std::string allExpected;
    for (const exchange::testing::Utf8Case &row : exchange::testing::utf8Cases()) {
        SCOPED_TRACE(row.name);
        const std::string expected = exchange::testing::decodedPerOctet(row);
        expectSameEverySplit(row.octets, expected);
        all += row.octets + "|";
        allExpected += expected + "|";
    }
    expectSameEverySplit(all, allExpected);
}

// Random byte strings built from pieces of UTF-8, cut where they fall: the result must match
// Qt's decoding of the whole buffer, which replaces each stray byte the same way.
TEST(Utf8StreamDecoder, AgreesWithQtOnWholeBuffers) {
    const std::vector<std::string> pieces = {"a",    "\r\n", "\xD0",     "\x9F", "\xE2",  "\x82",
                                             "\xAC", "\xF0", "\x9F\x98", "\x80", "\xED",  "\xA0",
                                             "\xF4", "\x90", "\xC0",     "\xFF", "Привет"};
    std::mt19937 random(20240601);
    for (int round = 0; round < 3000; ++round) {
        std::string bytes;
        const int count = 1 + int(random() % 12);
        for (int i = 0; i < count; ++i)
            bytes += pieces[random() % pieces.size()];
        const QByteArray qt = QString::fromUtf8(bytes.data(), qsizetype(bytes.size())).toUtf8();
        const std::string expected(qt.constData(), std::size_t(qt.size()));
        SCOPED_TRACE(testing::PrintToString(bytes));
        expectSameEverySplit(bytes, expected);
        if (HasFailure())
            return;
    }
}

} // namespace
