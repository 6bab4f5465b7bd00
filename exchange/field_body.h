#pragma once

// The Data field's text as a message body. The text is taken from the field each time the
// exchange asks for the body's facts, so that edits made during an exchange reach the message
// text until it is composed; from then on the text sent is the one taken last.

#include "exchange/ports.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace exchange {

class FieldBody final : public BodySource {
public:
    /// The text is in `charset`; the window's is always UTF-8.
    explicit FieldBody(const Controls &controls, std::string charset = "UTF-8")
        : controls_(controls)
        , charset_(std::move(charset)) {}

    BodyFacts facts() override;
    void rewind() override { given_ = 0; }
    std::string_view next() override;
    std::string charset() const override { return charset_; }

private:
    // Parts small enough for the writer's work on each to stay in the processor's cache.
    static constexpr std::size_t partSize = 64 * 1024;

    const Controls &controls_;
    std::string charset_;
    std::string text_;
    std::size_t given_ = 0;
};

} // namespace exchange
