#include "exchange/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace exchange {
namespace {

struct LogTextCase {
    const char *name;
    std::string text;
    std::string shown;
};

const std::string fffd = "\xEF\xBF\xBD";

const LogTextCase cases[] = {
    {"Plain", "250 Ok", "250 Ok"},
    {"TabAndLineEndsStay", "250-a\tb\r\n250 c\n", "250-a\tb\r\n250 c\n"},
    {"Nul", std::string("a\0b", 3), "a?b"},
    {"Escape", "\x1b[2J\x1b]0;title\x07", "?[2J?]0;title?"},
    {"EveryOtherC0", "\x01\x08\x0b\x0c\x0e\x1f", "??????"},
    {"Delete", "a\x7f", "a?"},
    // A bare CR would take the terminal back to the start of the line, and what follows would
    // cover what went before: "250 ok" would show as a refusal.
    {"BareCr", "250 ok\r550 REJECTED\r\n", "250 ok?550 REJECTED\r\n"},
    {"BareCrAtTheEnd", "250 ok\r", "250 ok?"},
    {"CrBeforeCrLf", "a\r\r\nb", "a?\r\nb"},
    {"LfCrIsALineEndAndABareCr", "a\n\rb", "a\n?b"},
    {"C1", "\xC2\x80\xC2\x9B\xC2\x9F", "???"},
    {"NoBreakSpaceStays", "\xC2\xA0", "\xC2\xA0"},
    {"CyrillicStays", "\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\x9F\xD1\x80\xD0\xB8"},
    {"FourOctetsStay", "\xF0\x9F\x93\xAE", "\xF0\x9F\x93\xAE"},
    // U+202A to U+202E: embeddings and overrides; U+2066 to U+2069: isolates.
    {"BidirectionalControls",
     "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE"
     "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9",
     "?????????"},
    {"OverrideHidingAName", "220 \xE2\x80\xAEmoc.elpmaxe\r\n", "220 ?moc.elpmaxe\r\n"},
    // U+2028 and U+2029 break the line in a text box where the server's text has no line end.
    {"LineAndParagraphSeparators",
     "250 ok\xE2\x80\xA8"
     "550 no\xE2\x80\xA9",
     "250 ok?550 no?"},
    {"NeighboursOfTheHiddenStay", "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xE2\x80\x94",
     "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xE2\x80\x94"},
    {"LoneContinuation", "a\x80z", "a" + fffd + "z"},
    {"InvalidLead", "\xFF\xFE\xC0\xC1", fffd + fffd + fffd + fffd},
    {"Overlong", "\xC0\xAF\xE0\x80\xAF", fffd + fffd + fffd + fffd + fffd},
    {"Surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
    {"BeyondUnicode", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
    {"TruncatedAtTheEnd", "a\xE2\x82", "a" + fffd},
    {"TruncatedBeforeASCII",
     "\xE2\x82"
     "A\xF0\x9F\x93"
     "B",
     fffd + "A" + fffd + "B"},
    {"CyrillicThenAControl", "\xD0\x9F\xD1\x80\x1b\xD0\xB8", "\xD0\x9F\xD1\x80?\xD0\xB8"},
    {"CyrillicThenABareCr", "\xD0\x9F\r\xD0\xB8", "\xD0\x9F?\xD0\xB8"},
};

TEST(LogText, ShowsTextSafely) {
    for (const LogTextCase &row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(sanitiseForLog(row.text), row.shown);
    }
}

// Long texts are looked at in rounds of octets: each case at every offset across two rounds,
// between plain text, which also puts a CR LF across the end of a round.
TEST(LogText, ShowsTextSafelyAtEveryOffset) {
    std::string shown;
    for (const LogTextCase &row : cases) {
        SCOPED_TRACE(row.name);
        for (std::size_t before = 0; before <= 140; ++before) {
            const std::string head(before, 'x');
            const std::string tail = "\r\n" + std::string(140 - before, 'y');
            EXPECT_EQ(sanitiseForLog(head + row.text + tail, shown), head + row.shown + tail)
                << "after " << before << " octets";
        }
    }
}

// A text that shows as it is is handed back as it is, without a copy: the message text goes
// to the log whole, and a long one must cost no more than a look at it.
TEST(LogText, PlainTextIsNotCopied) {
    std::string shown = "left from before";
    for (const std::string &text :
         {std::string(), std::string("250 Ok\r\n"), std::string(100000, 'x') + "\r\n",
          std::string("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xE2\x82\xAC\r\n")}) {
        const std::string_view result = sanitiseForLog(text, shown);
        EXPECT_EQ(result.data(), text.data());
        EXPECT_EQ(result.size(), text.size());
    }
    EXPECT_EQ(shown, "left from before");
    const std::string_view changed = sanitiseForLog("a\x1b", shown);
    EXPECT_EQ(changed, "a?");
    EXPECT_EQ(changed.data(), shown.data());
}

} // namespace
} // namespace exchange
