#include "exchange/body_scan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace exchange {

namespace {

// RFC 5322 §2.1.1: a line MUST stay within 998 characters.
constexpr std::size_t maxLineLength = 998;

// Whether some octet is not ASCII, and whether some is NUL: sixteen octets at a time, with no
// allocation. Stops once both are found, since nothing after can change the answer.
void classifyOctets(std::string_view text, BodyFacts &facts) {
    // The compiler's vector of 16 octets: one register on x86-64 (SSE2) and on AArch64,
    // plain words elsewhere.
    using Block = unsigned char __attribute__((vector_size(16)));
    constexpr std::size_t blocksPerRound = 4;
    constexpr std::size_t roundSize = sizeof(Block) * blocksPerRound;
    constexpr std::size_t roundsPerCheck = 64; // 4 KiB between looks at the verdict
    const auto any = [](Block block, std::uint64_t mask) {
        std::uint64_t halves[2];
        std::memcpy(halves, &block, sizeof halves);
        return ((halves[0] | halves[1]) & mask) != 0;
    };
    constexpr std::uint64_t highBits = 0x8080808080808080;
    constexpr std::uint64_t allBits = ~std::uint64_t{0};
    const char *p = text.data();
    std::size_t left = text.size();
    Block high{};
    Block zero{};
    for (std::size_t round = 1; left >= roundSize; ++round) {
        Block b[blocksPerRound];
        std::memcpy(b, p, sizeof b);
        high |= b[0] | b[1] | b[2] | b[3];
        zero |= reinterpret_cast<Block>((b[0] == 0) | (b[1] == 0) | (b[2] == 0) | (b[3] == 0));
        p += roundSize;
        left -= roundSize;
        if (round % roundsPerCheck == 0 && (facts.nonAscii || any(high, highBits)) &&
            (facts.nul || any(zero, allBits))) {
            facts.nonAscii = facts.nul = true;
            return;
        }
    }
    facts.nonAscii = facts.nonAscii || any(high, highBits);
    facts.nul = facts.nul || any(zero, allBits);
    for (; left > 0; --left, ++p) {
        facts.nonAscii = facts.nonAscii || (static_cast<unsigned char>(*p) & 0x80) != 0;
        facts.nul = facts.nul || *p == '\0';
    }
}

// The first line end of any kind in [from, to), or nullptr.
const char *firstLineEnd(const char *from, const char *to) {
    const std::size_t size = static_cast<std::size_t>(to - from);
    const auto *lineFeed = static_cast<const char *>(std::memchr(from, '\n', size));
    const auto *carriageReturn = static_cast<const char *>(std::memchr(
        from, '\r', static_cast<std::size_t>((lineFeed == nullptr ? to : lineFeed) - from)));
    return carriageReturn != nullptr ? carriageReturn : lineFeed;
}

// The last line end of any kind in [from, to), or nullptr.
const char *lastLineEnd(const char *from, const char *to) {
    const std::size_t size = static_cast<std::size_t>(to - from);
    const auto *lineFeed = static_cast<const char *>(memrchr(from, '\n', size));
    const char *const tail = lineFeed == nullptr ? from : lineFeed + 1;
    const auto *carriageReturn =
        static_cast<const char *>(memrchr(tail, '\r', static_cast<std::size_t>(to - tail)));
    return carriageReturn != nullptr ? carriageReturn : lineFeed;
}

} // namespace

void BodyScanner::add(std::string_view part) {
    if (part.empty()) {
        return;
    }
    classifyOctets(part, facts_);
    if (!sawLineEnd_) {
        const std::size_t room = maxLineLength + 1 - firstLineLength_;
        const char *const bound = part.data() + (part.size() < room ? part.size() : room);
        const char *const found = firstLineEnd(part.data(), bound);
        sawLineEnd_ = found != nullptr;
        firstLineLength_ +=
            static_cast<std::size_t>((found == nullptr ? bound : found) - part.data());
    }
    // Each round looks at as much as the open line may still grow, and one octet more: with
    // no line end there, that line is too long; otherwise the line after the last one found
    // is the open line. With short lines a round skips nearly 998 octets at once.
    const char *p = part.data();
    const char *const end = p + part.size();
    while (!facts_.longLine && p != end) {
        const std::size_t room = maxLineLength - lineLength_;
        const std::size_t left = static_cast<std::size_t>(end - p);
        const std::size_t window = left < room + 1 ? left : room + 1;
        const char *const found = lastLineEnd(p, p + window);
        if (found == nullptr) {
            if (left > room) {
                facts_.longLine = true;
            } else {
                lineLength_ += left;
            }
            return;
        }
        lineLength_ = 0;
        p = found + 1;
        if (window == left) {
            lineLength_ = static_cast<std::size_t>(end - p);
            return;
        }
    }
}

void BodyScanner::append(const BodyScanner &next) {
    facts_.nonAscii = facts_.nonAscii || next.facts_.nonAscii;
    facts_.nul = facts_.nul || next.facts_.nul;
    facts_.longLine = facts_.longLine || next.facts_.longLine;
    // The line left open here goes on with the first line there.
    const std::size_t joined = lineLength_ + next.firstLineLength_;
    facts_.longLine = facts_.longLine || joined > maxLineLength;
    lineLength_ = next.sawLineEnd_ ? next.lineLength_ : joined;
    if (!sawLineEnd_) {
        firstLineLength_ = std::min(firstLineLength_ + next.firstLineLength_, maxLineLength + 1);
        sawLineEnd_ = next.sawLineEnd_;
    }
}

BodyFacts bodyFacts(std::string_view body) {
    BodyScanner scanner;
    scanner.add(body);
    return scanner.facts();
}

} // namespace exchange
