#include "line_kernels.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUILLMAST_HAVE_SSSE3 1
#else
#define QUILLMAST_HAVE_SSSE3 0
#endif

namespace UUEncode::detail {

namespace {

constexpr char sixBitChar(unsigned value) {
    // 0 becomes "`" (96) rather than a space (32): trailing spaces do not survive every mail
    // gateway.
    return value == 0 ? '`' : static_cast<char>(value + 32);
}

// The two characters for every 12-bit value: a group of three bytes is two lookups.
using PairTable = std::array<std::array<char, 2>, 4096>;

constexpr PairTable makePairTable() {
    PairTable table{};
    for (unsigned value = 0; value < table.size(); ++value) {
        table[value] = {sixBitChar(value >> 6), sixBitChar(value & 63)};
    }
    return table;
}

constexpr PairTable pairTable = makePairTable();

inline char *encodeGroup(const unsigned char *bytes, char *out) {
    const unsigned group = unsigned{bytes[0]} << 16 | unsigned{bytes[1]} << 8 | bytes[2];
    std::memcpy(out, pairTable[group >> 12].data(), 2);
    std::memcpy(out + 2, pairTable[group & 0xfff].data(), 2);
    return out + 4;
}

} // namespace

char *encodeGroups(const unsigned char *bytes, std::size_t groups, char *out) {
    for (std::size_t i = 0; i < groups; ++i, bytes += 3) {
        out = encodeGroup(bytes, out);
    }
    return out;
}

char *encodeLinesPortable(const unsigned char *bytes, std::size_t lines, char *out) {
    for (std::size_t i = 0; i < lines; ++i, bytes += 45) {
        *out++ = 'M';
        // Two groups from each 8-byte load, seven times over bytes 0 to 41 (no load reaches past
        // byte 43), then the last group alone.
        for (std::size_t at = 0; at < 42; at += 6) {
            std::uint64_t loaded;
            std::memcpy(&loaded, bytes + at, 8);
            if constexpr (std::endian::native == std::endian::little) {
                loaded = __builtin_bswap64(loaded);
            }
            const std::uint64_t twoGroups = loaded >> 16;
            std::memcpy(out, pairTable[(twoGroups >> 36) & 0xfff].data(), 2);
            std::memcpy(out + 2, pairTable[(twoGroups >> 24) & 0xfff].data(), 2);
            std::memcpy(out + 4, pairTable[(twoGroups >> 12) & 0xfff].data(), 2);
            std::memcpy(out + 6, pairTable[twoGroups & 0xfff].data(), 2);
            out += 8;
        }
        out = encodeGroup(bytes + 42, out);
        *out++ = '\n';
    }
    return out;
}

#if QUILLMAST_HAVE_SSSE3

bool ssse3Available() {
    return __builtin_cpu_supports("ssse3");
}

namespace {

// Four groups of three bytes, spread by spreadFrom() one group to a 32-bit lane, become their 16
// characters.
[[gnu::target("ssse3")]] inline __m128i encodeTwelve(__m128i loaded, __m128i spread) {
    const __m128i bytes = _mm_shuffle_epi8(loaded, spread);
    // Fields 1 and 3 of each group: masked, then shifted right by 10 and 6 by one high multiply.
    const __m128i odd = _mm_mulhi_epu16(_mm_and_si128(bytes, _mm_set1_epi32(0x0fc0fc00)),
                                        _mm_set1_epi32(0x04000040));
    // Fields 2 and 4: masked, then shifted left by 4 and 8 by one low multiply.
    const __m128i even = _mm_mullo_epi16(_mm_and_si128(bytes, _mm_set1_epi32(0x003f03f0)),
                                         _mm_set1_epi32(0x01000010));
    const __m128i values = _mm_or_si128(odd, even);
    const __m128i isZero = _mm_cmpeq_epi8(values, _mm_setzero_si128());
    // value + 32, and 64 more for 0, which gives "`".
    return _mm_add_epi8(_mm_add_epi8(values, _mm_set1_epi8(32)),
                        _mm_and_si128(isZero, _mm_set1_epi8(64)));
}

// Puts the group that starts at loaded byte f + 3 * k into lane k as the bytes b2 b1 b3 b2,
// that is the 16-bit halves b1:b2 and b2:b3, where the two multiplies of encodeTwelve() find
// fields 1 and 2 (low half) and 3 and 4 (high half). Indexes past 15 wrap round; such a lane
// is never stored.
[[gnu::target("ssse3")]] inline __m128i spreadFrom(int f) {
    return _mm_setr_epi8(f + 1, f, f + 2, f + 1, f + 4, f + 3, f + 5, f + 4, f + 7, f + 6, f + 8,
                         f + 7, f + 10, f + 9, f + 11, f + 10);
}

} // namespace

[[gnu::target("ssse3")]] char *encodeLinesSsse3(const unsigned char *bytes, std::size_t lines,
                                                char *out) {
    const __m128i spread = spreadFrom(0);
    // The last nine bytes of a line are loaded from 16 that end with the line, so that no load
    // reaches past it.
    const __m128i spreadLast = spreadFrom(7);
    for (std::size_t i = 0; i < lines; ++i, bytes += 45, out += 62) {
        out[0] = 'M';
        for (int block = 0; block < 3; ++block) {
            const __m128i loaded =
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + 12 * block));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 1 + 16 * block),
                             encodeTwelve(loaded, spread));
        }
        const __m128i last = encodeTwelve(
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + 29)), spreadLast);
        // Only 12 of its 16 characters belong to the line.
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 49), last);
        const std::uint32_t tail =
            static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(last, 8)));
        std::memcpy(out + 57, &tail, 4);
        out[61] = '\n';
    }
    return out;
}

#else

bool ssse3Available() {
    return false;
}

char *encodeLinesSsse3(const unsigned char *bytes, std::size_t lines, char *out) {
    return encodeLinesPortable(bytes, lines, out);
}

#endif

char *encodeLines(const unsigned char *bytes, std::size_t lines, char *out) {
    static const auto kernel = ssse3Available() ? encodeLinesSsse3 : encodeLinesPortable;
    return kernel(bytes, lines, out);
}

} // namespace UUEncode::detail
