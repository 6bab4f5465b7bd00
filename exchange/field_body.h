#pragma once

// The Data field's text as a message body. The text is taken from the field each time the
// exchange asks for the body's facts, so that edits made during an exchange reach the message
// text until it is composed; from then on the text sent is the one taken last.

#include "exchange/ports.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace exchange {

class FieldBody final : public BodySource {
public:
    explicit FieldBody(const Controls &controls)
        : controls_(controls) {}

    BodyFacts facts() override;
    void rewind() override { given_ = 0; }
    std::string_view next() override;

private:
    // Parts small enough for the writer's work on each to stay in the processor's cache.
    static constexpr std::size_t partSize = 64 * 1024;

    const Controls &controls_;
    std::string text_;
    std::size_t given_ = 0;
};

} // namespace exchange
