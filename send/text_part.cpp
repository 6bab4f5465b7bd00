#include "text_part.h"

#include <algorithm>

namespace cli {

namespace {

// Parts small enough for the writer's work on each to stay in the processor's cache.
constexpr std::size_t partSize = 64 * 1024;
// The octets encoded at a time: whole data lines, so that none waits in the encoder.
constexpr std::size_t encodedAtOnce = UUEncode::lineBytes * 1456;
// RFC 5322 §2.1.1.
constexpr std::size_t maxLineLength = 998;

} // namespace

std::string_view StringBody::next() {
    const std::string_view part = std::string_view(text_).substr(given_, partSize);
    given_ += part.size();
    return part;
}

UuBlock::UuBlock(std::unique_ptr<exchange::BodySource> file, std::string_view path)
    : file_(std::move(file))
    , name_(UUEncode::fileName(path))
    , begin_(UUEncode::beginLine(path))
    , length_(file_->facts().size) {
    facts_.size = UUEncode::encodedSize(path, length_);
    facts_.nonAscii = std::any_of(name_.begin(), name_.end(),
                                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    facts_.longLine = begin_.size() - 1 > maxLineLength;
    text_.resize(begin_.size() +
                 (UUEncode::lineBytes - 1 + encodedAtOnce) / UUEncode::lineBytes *
                     UUEncode::lineChars +
                 UUEncode::maxFinishSize);
    file_->rewind();
}

void UuBlock::rewind() {
    file_->rewind();
    encoder_ = UUEncode::Encoder{};
    pending_ = {};
    read_ = 0;
    begun_ = false;
    finished_ = false;
}

std::string_view UuBlock::next() {
    if (finished_) {
        return {};
    }
    std::size_t used = 0;
    if (!begun_) {
        used = begin_.copy(text_.data(), begin_.size());
        begun_ = true;
    }
    while (true) {
        if (pending_.empty()) {
            if (read_ == length_) {
                used += encoder_.finish(text_.data() + used);
                finished_ = true;
                break;
            }
            std::string_view part = file_->next();
            if (part.empty()) {
                // The text declared its length before it went out: a file cut short would end
                // the message with a block that decodes to another file.
                throw exchange::BodyError("the file \"" + name_ +
                                          "\" changed while it was being sent");
            }
            part = part.substr(
                0, static_cast<std::size_t>(std::min<std::uint64_t>(part.size(), length_ - read_)));
            read_ += part.size();
            pending_ = part;
        }
        const std::size_t take = std::min(pending_.size(), encodedAtOnce);
        used += encoder_.feed(reinterpret_cast<const unsigned char *>(pending_.data()), take,
                              text_.data() + used);
        pending_.remove_prefix(take);
        if (used > 0) {
            break;
        }
    }
    return {text_.data(), used};
}

TextWithBlocks::TextWithBlocks(std::unique_ptr<exchange::BodySource> body,
                               std::vector<std::unique_ptr<exchange::BodySource>> blocks) {
    const exchange::BodyFacts bodyFacts = body->facts();
    sources_.push_back(std::move(body));
    lengths_.push_back(bodyFacts.size);
    facts_ = bodyFacts;
    if (bodyFacts.size > 0 && !blocks.empty()) {
        // A begin line must start a line of its own.
        sources_.push_back(nullptr);
        lengths_.push_back(1);
        ++facts_.size;
    }
    for (std::unique_ptr<exchange::BodySource> &block : blocks) {
        // Each block ends with a line end: no line runs on from one source into the next.
        const exchange::BodyFacts blockFacts = block->facts();
        facts_.size += blockFacts.size;
        facts_.nonAscii = facts_.nonAscii || blockFacts.nonAscii;
        facts_.nul = facts_.nul || blockFacts.nul;
        facts_.longLine = facts_.longLine || blockFacts.longLine;
        lengths_.push_back(blockFacts.size);
        sources_.push_back(std::move(block));
    }
    rewind();
}

void TextWithBlocks::rewind() {
    for (const std::unique_ptr<exchange::BodySource> &source : sources_) {
        if (source != nullptr) {
            source->rewind();
        }
    }
    current_ = 0;
    readOfCurrent_ = 0;
}

std::string_view TextWithBlocks::next() {
    while (current_ < sources_.size()) {
        const std::uint64_t left = lengths_[current_] - readOfCurrent_;
        if (left == 0) {
            ++current_;
            readOfCurrent_ = 0;
            continue;
        }
        if (sources_[current_] == nullptr) {
            readOfCurrent_ = 1;
            return "\n";
        }
        std::string_view part = sources_[current_]->next();
        if (part.empty()) {
            throw exchange::BodyError("the body changed while it was being sent");
        }
        part = part.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(part.size(), left)));
        readOfCurrent_ += part.size();
        return part;
    }
    return {};
}

} // namespace cli
