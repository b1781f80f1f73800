// Rijndael-256 on the AES round instructions.
//
// AESENC computes one Rijndael round (ShiftRows, SubBytes, MixColumns, round
// key) on a 128-bit state of four columns. A 256-bit state is two such halves,
// columns 0-3 and 4-7. SubBytes and MixColumns work per byte and per column,
// so they do not care how the columns are split; only ShiftRows does: with
// eight columns, row r moves by 1, 3 or 4 places and crosses between halves.
// So before each round the bytes are rearranged so that AES's own four-column
// ShiftRows lands every byte where the eight-column one would: a blend picks,
// for each byte position, the half it must come from, and one byte shuffle
// moves it into place. The same two masks serve both halves.
#include <immintrin.h>

#include <array>
#include <cstdint>

#include "ws_codec/rijndael256.hpp"

namespace ws_server::detail {
namespace {

constexpr int kRowShift[4] = {0, 1, 3, 4};  // Nb = 8

struct Source {
    int half;  // 0: columns 0-3, 1: columns 4-7
    int pos;   // byte position within that half
};

// Where byte `at` of the rearranged half `h` must come from. AES ShiftRows
// moves the byte in column c, row r to column c - r (mod 4); there it must
// hold what the eight-column ShiftRows puts into that column of the state:
// the byte of row r from `shift[r]` columns further on (mod 8).
constexpr Source source_of(int h, int at) {
    int col = at / 4, row = at % 4;
    int col_after_aes = ((col - row) % 4 + 4) % 4;
    int source_col = (4 * h + col_after_aes + kRowShift[row]) % 8;
    int byte = 4 * source_col + row;
    return {byte / 16, byte % 16};
}

struct Masks {
    std::array<std::uint8_t, 16> blend{};    // 0x80: take the other half's byte
    std::array<std::uint8_t, 16> shuffle{};
};

constexpr Masks make_masks() {
    Masks m{};
    for (int at = 0; at < 16; ++at) {
        Source s0 = source_of(0, at), s1 = source_of(1, at);
        // Both halves must agree on the positions and take opposite halves,
        // so one blend mask and one shuffle serve both.
        if (s0.pos != s1.pos || s0.half == s1.half) throw "masks do not line up";
        m.shuffle[static_cast<std::size_t>(at)] = static_cast<std::uint8_t>(s0.pos);
        m.blend[static_cast<std::size_t>(s0.pos)] = s0.half == 1 ? 0x80 : 0x00;
    }
    return m;
}
constexpr Masks kMasks = make_masks();

}  // namespace

bool aesni_supported() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
}

__attribute__((target("aes,sse4.1,ssse3"))) void aesni_cbc_encrypt(const std::uint32_t* round_keys,
                                                                    std::uint8_t* chain, const std::uint8_t* in,
                                                                    std::uint8_t* out, std::size_t blocks) {
    const __m128i blend = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kMasks.blend.data()));
    const __m128i shuffle = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kMasks.shuffle.data()));
    auto key = [round_keys](int round, int half) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(round_keys + 8 * round + 4 * half));
    };

    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chain));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chain + 16));
    for (std::size_t n = 0; n < blocks; ++n, in += 32, out += 32) {
        a = _mm_xor_si128(a, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
        b = _mm_xor_si128(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16)));
        a = _mm_xor_si128(a, key(0, 0));
        b = _mm_xor_si128(b, key(0, 1));
        for (int round = 1; round < Rijndael256::kRounds; ++round) {
            __m128i p = _mm_shuffle_epi8(_mm_blendv_epi8(a, b, blend), shuffle);
            __m128i q = _mm_shuffle_epi8(_mm_blendv_epi8(b, a, blend), shuffle);
            a = _mm_aesenc_si128(p, key(round, 0));
            b = _mm_aesenc_si128(q, key(round, 1));
        }
        __m128i p = _mm_shuffle_epi8(_mm_blendv_epi8(a, b, blend), shuffle);
        __m128i q = _mm_shuffle_epi8(_mm_blendv_epi8(b, a, blend), shuffle);
        a = _mm_aesenclast_si128(p, key(Rijndael256::kRounds, 0));
        b = _mm_aesenclast_si128(q, key(Rijndael256::kRounds, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), b);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chain + 16), b);
}

}  // namespace ws_server::detail
