#pragma once

// The facts about the local system that go into a message, taken from the system itself.

#include "exchange/ports.h"

namespace net {

class SystemEnvironment : public exchange::Environment {
public:
    std::string hostName() const override;
    std::time_t now() const override;
    std::string uniqueId() override;
};

} // namespace net
