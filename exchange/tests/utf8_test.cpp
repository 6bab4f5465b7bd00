#include "exchange/utf8.h"

#include "exchange/testing/utf8_cases.h"

#include <gtest/gtest.h>

#include <string_view>

namespace exchange {
namespace {

TEST(Utf8, FindsEachSequenceFromTheFront) {
    for (const testing::Utf8Case &row : testing::utf8Cases()) {
        SCOPED_TRACE(row.name);
        std::string_view rest = row.octets;
        for (const utf8::Sequence &expected : row.sequences) {
            ASSERT_FALSE(rest.empty());
            const utf8::Sequence found = utf8::firstSequence(rest);
            EXPECT_EQ(found.form, expected.form) << "at octet " << row.octets.size() - rest.size();
            ASSERT_EQ(found.length, expected.length)
                << "at octet " << row.octets.size() - rest.size();
            rest.remove_prefix(found.length);
        }
        EXPECT_TRUE(rest.empty());
    }
}

// Every proper start of a well-formed sequence is unfinished: the octets after it may still
// complete it.
TEST(Utf8, EveryStartOfASequenceIsUnfinished) {
    for (const testing::Utf8Case &row : testing::utf8Cases()) {
        const utf8::Sequence whole = utf8::firstSequence(row.octets);
        if (whole.form != utf8::Form::WellFormed)
            continue;
        SCOPED_TRACE(row.name);
        for (std::size_t length = 1; length < whole.length; ++length) {
            const utf8::Sequence start = utf8::firstSequence(row.octets.substr(0, length));
            EXPECT_EQ(start.form, utf8::Form::Unfinished) << length;
            EXPECT_EQ(start.length, length);
        }
    }
}

} // namespace
} // namespace exchange
