// The Date header follows the local time zone; the tests fix it to UTC so that the expected
// message texts hold one date.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

class UtcZone : public testing::Environment {
public:
    void SetUp() override {
        setenv("TZ", "UTC0", 1);
        tzset();
    }
};

const testing::Environment *const utcZone = testing::AddGlobalTestEnvironment(new UtcZone);

} // namespace
