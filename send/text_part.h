#pragma once

// The text of the message when files go UU-encoded in it: the body, then each file in the
// classic form ("begin 664 NAME", the data lines, "`" and "end"), encoded by the UU encoder's
// streaming core as the message goes out, so that a file of any size is never held whole.

#include "exchange/ports.h"
#include "uuencode.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

/// A body given as a text in memory (--body), in `charset`.
class StringBody final : public exchange::BodySource {
public:
    explicit StringBody(std::string text, std::string charset = "UTF-8")
        : text_(std::move(text))
        , charset_(std::move(charset))
        , facts_(exchange::bodyFacts(text_)) {}

    /// Looked at once: the text does not change.
    exchange::BodyFacts facts() override { return facts_; }
    std::string charset() const override { return charset_; }
    void rewind() override { given_ = 0; }
    std::string_view next() override;

private:
    std::string text_;
    std::string charset_;
    exchange::BodyFacts facts_;
    std::size_t given_ = 0;
};

/// One file UU-encoded, read as its text is asked for.
class UuBlock final : public exchange::BodySource {
public:
    /// `file` gives the file's octets, its facts their length; `path` names the file, and the
    /// begin line carries its last part (UUEncode::fileName). Raises UUEncode::NameError when
    /// that is no name a begin line may carry.
    UuBlock(std::unique_ptr<exchange::BodySource> file, std::string_view path);

    /// The facts of the text the encoder writes: ASCII but for the name, with no line over 61
    /// characters but the begin line.
    exchange::BodyFacts facts() override { return facts_; }
    void rewind() override;
    /// Raises BodyError when the file cannot be read or ends before the length it had.
    std::string_view next() override;

private:
    std::unique_ptr<exchange::BodySource> file_;
    std::string name_;
    std::string begin_;
    std::uint64_t length_; // Of the file, as it was looked at.
    std::uint64_t read_ = 0;
    // What the file gave and the encoder has yet to take.
    std::string_view pending_;
    bool begun_ = false;
    bool finished_ = false;
    UUEncode::Encoder encoder_;
    std::vector<char> text_;
    exchange::BodyFacts facts_;
};

/// The body, a line end when it is not empty, then each block. Each source goes out as long
/// as it was looked at: one that ends early raises BodyError, and what one grew by is left out.
class TextWithBlocks final : public exchange::BodySource {
public:
    TextWithBlocks(std::unique_ptr<exchange::BodySource> body,
                   std::vector<std::unique_ptr<exchange::BodySource>> blocks);

    exchange::BodyFacts facts() override { return facts_; }
    /// The body's: the blocks are ASCII but for their names.
    std::string charset() const override { return sources_.front()->charset(); }
    void rewind() override;
    std::string_view next() override;

private:
    // The body, then the line end when there is one, then the blocks; nullptr for the line end.
    std::vector<std::unique_ptr<exchange::BodySource>> sources_;
    std::vector<std::uint64_t> lengths_;
    std::size_t current_ = 0;
    std::uint64_t readOfCurrent_ = 0;
    exchange::BodyFacts facts_;
};

} // namespace cli
