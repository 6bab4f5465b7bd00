#pragma once

// The Data field's text as a message body. The text is taken from the field when the exchange
// asks for the body's facts, so that edits made during an exchange reach the message text
// until it is composed; from then on the text sent is the one taken last. An owner that says
// when the field changes spares the taking of a text that is still the field's: a large text
// costs more to take from a text box than the rest of a Send.

#include "exchange/ports.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace exchange {

/// How a FieldBody learns that the field's text has changed.
enum class FieldChanges {
    Unknown, ///< It does not: the text is taken afresh each time the facts are asked for.
    Told,    ///< Its owner calls fieldChanged(): an unchanged text is taken once.
};

class FieldBody final : public BodySource {
public:
    /// The text is in `charset`; the window's is always UTF-8.
    explicit FieldBody(const Controls &controls, std::string charset = "UTF-8",
                       FieldChanges changes = FieldChanges::Unknown)
        : controls_(controls)
        , charset_(std::move(charset))
        , changes_(changes) {}

    /// The field's text is no longer the one taken last.
    void fieldChanged() { taken_ = false; }
    /// Lets go of the text taken last, once no exchange reads it; the next facts() takes it
    /// anew.
    void release();

    BodyFacts facts() override;
    void rewind() override { given_ = 0; }
    std::string_view next() override;
    std::string charset() const override { return charset_; }

private:
    // Parts small enough for the writer's work on each to stay in the processor's cache.
    static constexpr std::size_t partSize = 64 * 1024;

    const Controls &controls_;
    std::string charset_;
    FieldChanges changes_;
    bool taken_ = false;
    std::string text_;
    BodyFacts facts_;
    std::size_t given_ = 0;
};

} // namespace exchange
