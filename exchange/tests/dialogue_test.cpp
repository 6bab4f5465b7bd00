#include "exchange/dialogue.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace exchange {
namespace {

const std::vector<Step> everyStep = {
    Step::Idle, Step::Connecting,  Step::Handshake, Step::Greeting, Step::Ehlo,
    Step::Helo, Step::StartTls,    Step::Auth,      Step::Mail,     Step::Rcpt,
    Step::Data, Step::MessageText, Step::Bdat,      Step::Quit};

// Each step that waits for a reply has a rule of its own; asking for the rule of a step that
// waits for none is a fault of the caller, which must not pass for some other step's rule.
TEST(Dialogue, EveryStepHasItsOwnRuleOrFailsLoudly) {
    for (const Step step : everyStep) {
        SCOPED_TRACE(static_cast<int>(step));
        if (waitsForReply(step)) {
            EXPECT_EQ(ruleOf(step).step, step);
        } else {
            EXPECT_THROW(ruleOf(step), std::logic_error);
        }
    }
}

// Where a reply leads is a step with a rule, or Idle where the exchange ends.
TEST(Dialogue, EveryRuleLeadsToAStepWithARule) {
    for (const Step step : everyStep) {
        if (!waitsForReply(step))
            continue;
        SCOPED_TRACE(static_cast<int>(step));
        const StepRule &rule = ruleOf(step);
        for (const Step next : {rule.onAccepted, rule.onPermanentRefusal})
            EXPECT_TRUE(next == Step::Idle || waitsForReply(next)) << static_cast<int>(next);
        EXPECT_FALSE(rule.awaiting.empty());
        EXPECT_FALSE(rule.refused.empty());
    }
}

} // namespace
} // namespace exchange
