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
    {"C1", "\xC2\x80\xC2\x9B\xC2\x9F", "???"},
    {"NoBreakSpaceStays", "\xC2\xA0", "\xC2\xA0"},
    {"CyrillicStays", "\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\x9F\xD1\x80\xD0\xB8"},
    {"FourOctetsStay", "\xF0\x9F\x93\xAE", "\xF0\x9F\x93\xAE"},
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
};

TEST(LogText, ShowsServerTextSafely) {
    for (const LogTextCase &row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(sanitiseForLog(row.text), row.shown);
    }
}

} // namespace
} // namespace exchange
