#pragma once

// Reads a body source whole from its start, as the message writer does.

#include "exchange/ports.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace cli::testing {

/// The body's text; one that gives a million parts without ending fails the test.
inline std::string readAll(exchange::BodySource &body) {
    body.rewind();
    std::string text;
    for (int parts = 0; parts < 1000000; ++parts) {
        const std::string_view part = body.next();
        if (part.empty()) {
            return text;
        }
        text += part;
    }
    ADD_FAILURE() << "the body did not end";
    return text;
}

} // namespace cli::testing
