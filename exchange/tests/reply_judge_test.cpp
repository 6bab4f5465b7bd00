#include "exchange/reply_judge.h"

#include <gtest/gtest.h>

namespace exchange {
namespace {

struct JudgeCase {
    int code;
    Expected expected;
    Verdict verdict;
};

constexpr Expected completion = Expected::PositiveCompletion;
constexpr Expected intermediate = Expected::PositiveIntermediate;
constexpr Expected closing = Expected::ClosingChannel;

const JudgeCase cases[] = {
    {220, completion, Verdict::Accepted},
    {250, completion, Verdict::Accepted},
    {251, completion, Verdict::Accepted},
    {252, completion, Verdict::Accepted},
    {299, completion, Verdict::Accepted},
    {354, completion, Verdict::WrongClass},
    {150, completion, Verdict::WrongClass},
    {0, completion, Verdict::WrongClass},
    {600, completion, Verdict::WrongClass},
    {999, completion, Verdict::WrongClass},
    {354, intermediate, Verdict::Accepted},
    {300, intermediate, Verdict::Accepted},
    {250, intermediate, Verdict::WrongClass},
    {221, completion, Verdict::SessionEnded},
    {221, intermediate, Verdict::SessionEnded},
    {221, closing, Verdict::Accepted},
    {250, closing, Verdict::WrongClass},
    {421, completion, Verdict::ServiceClosing},
    {421, intermediate, Verdict::ServiceClosing},
    {421, closing, Verdict::ServiceClosing},
    {450, completion, Verdict::TransientRefusal},
    {451, intermediate, Verdict::TransientRefusal},
    {499, completion, Verdict::TransientRefusal},
    {500, completion, Verdict::PermanentRefusal},
    {554, intermediate, Verdict::PermanentRefusal},
    {550, closing, Verdict::PermanentRefusal},
};

TEST(Judge, ByTheFirstDigitAgainstTheCommand) {
    for (const JudgeCase &row : cases) {
        SCOPED_TRACE(std::to_string(row.code) + " against " + describe(row.expected));
        EXPECT_EQ(judge(row.code, row.expected), row.verdict);
    }
}

} // namespace
} // namespace exchange
