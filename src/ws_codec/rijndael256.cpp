/*
 * Encrypts data in 32-byte blocks under a 32-byte key, chained as CBC. Tables computed at compile
 * time feed the portable engine; the constructor expands the key once into round key words that
 * either engine reads, and cbc_encrypt branches to the engine chosen there. The streaming
 * encryptor sits on top: update passes whole blocks to the cipher and holds back the remainder,
 * and finish pads that remainder, so it has to come last. The chain block carries the state from
 * one cipher call to the next.
 */
#include "ws_codec/rijndael256.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <openssl/crypto.h>

namespace ws_server {
namespace {

// GF(2^8) with the Rijndael polynomial x^8 + x^4 + x^3 + x + 1.
constexpr std::uint8_t xtime(std::uint8_t a) {
    // The cast drops the bit shifted out at the top, and 0x1b makes up for it: 0x80 becomes 0x1b.
    return static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
}

constexpr std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
    std::uint8_t r = 0;
    // Shift-and-add multiplication: `a` doubles in the field while the bits of `b` choose which
    // doublings are added. gf_mul(0x80, 2) skips bit 0, doubles 0x80 to 0x1b and returns that.
    for (; b; b >>= 1, a = xtime(a))
        if (b & 1) r ^= a;
    return r;
}

// The S-box: multiplicative inverse followed by the affine map.
constexpr std::array<std::uint8_t, 256> make_sbox() {
    std::array<std::uint8_t, 256> box{};
    for (int x = 0; x < 256; ++x) {
        std::uint8_t inv = 0;
        // Zero has no inverse, so the search is skipped and `inv` stays 0, which makes its S-box
        // entry 0x63.
        for (int y = 1; y < 256 && x != 0; ++y)
            if (gf_mul(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y)) == 1) {
                inv = static_cast<std::uint8_t>(y);
                break;
            }
        std::uint8_t s = inv;
        // XORs in `inv` rotated left by 1 to 4 bits. For x = 1 the inverse is 1, the sum is 0x1f,
        // and 0x1f ^ 0x63 gives the entry 0x7c.
        for (int k = 1; k <= 4; ++k) s ^= static_cast<std::uint8_t>((inv << k) | (inv >> (8 - k)));
        box[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(s ^ 0x63);
    }
    return box;
}
constexpr auto kSbox = make_sbox();

// One column of SubBytes + MixColumns for an input byte in row 0, row 0 in
// the low byte: (2s, s, s, 3s). The tables for rows 1..3 are rotations.
constexpr std::array<std::uint32_t, 256> make_t0() {
    std::array<std::uint32_t, 256> t{};
    for (int x = 0; x < 256; ++x) {
        std::uint8_t s = kSbox[static_cast<std::size_t>(x)];
        // For x = 0, s is 0x63, 2s is 0xc6 and 3s is 0xa5, so the entry is 0xa56363c6.
        t[static_cast<std::size_t>(x)] = std::uint32_t{gf_mul(s, 2)} | std::uint32_t{s} << 8 |
                                         std::uint32_t{s} << 16 | std::uint32_t{gf_mul(s, 3)} << 24;
    }
    return t;
}
constexpr std::array<std::uint32_t, 256> rotated(const std::array<std::uint32_t, 256>& t, int bits) {
    std::array<std::uint32_t, 256> r{};
    // Rotating by a byte moves each coefficient down one row: 0xa56363c6 becomes 0x6363c6a5, the
    // (3s, 2s, s, s) that MixColumns needs for row 1.
    for (std::size_t i = 0; i < 256; ++i) r[i] = std::rotl(t[i], bits);
    return r;
}
constexpr auto kT0 = make_t0();
constexpr auto kT1 = rotated(kT0, 8);
constexpr auto kT2 = rotated(kT0, 16);
constexpr auto kT3 = rotated(kT0, 24);

// Row r of column j comes from column j + shift[r] (Nb = 8: 0, 1, 3, 4).
constexpr int kShift1 = 1, kShift2 = 3, kShift3 = 4;

// Built from shifts, so row 0 lands in the low byte whatever the byte order of the machine; the
// tables and byte_of rely on that.
inline std::uint32_t load_le(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}
inline void store_le(std::uint32_t v, std::uint8_t* p) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline std::uint8_t byte_of(std::uint32_t v, int row) { return static_cast<std::uint8_t>(v >> (8 * row)); }

std::uint32_t sub_word(std::uint32_t w) {
    return std::uint32_t{kSbox[byte_of(w, 0)]} | std::uint32_t{kSbox[byte_of(w, 1)]} << 8 |
           std::uint32_t{kSbox[byte_of(w, 2)]} << 16 | std::uint32_t{kSbox[byte_of(w, 3)]} << 24;
}

// Fills all 120 words of `w`: the key itself is words 0 to 7, and each later word is the one eight
// places back XORed with a value derived from its predecessor.
void expand_key(const std::uint8_t* key, std::uint32_t* w) {
    constexpr int nk = 8;
    for (int i = 0; i < nk; ++i) w[i] = load_le(key + 4 * i);
    std::uint8_t rcon = 1;
    for (int i = nk; i < Rijndael256::kWords; ++i) {
        std::uint32_t temp = w[i - 1];
        if (i % nk == 0) {
            temp = sub_word(std::rotr(temp, 8)) ^ rcon;  // RotWord moves row 1 into row 0
            // The constant is used 14 times, at words 8 to 112. The ninth, at word 72, is already
            // past 0x80 and wraps to 0x1b, so a plain shift would not do.
            rcon = xtime(rcon);
        } else if (i % nk == 4) {
            // Keys of eight words get this extra substitution halfway through each group, without
            // rotation or round constant.
            temp = sub_word(temp);
        }
        w[i] = w[i - nk] ^ temp;
    }
}

// One full round from `s` into `t`: row r of column j is taken from column
// j + shift[r], through SubBytes and MixColumns (the T tables), plus the key.
inline void full_round(const std::uint32_t* s, std::uint32_t* t, const std::uint32_t* k) {
#pragma GCC unroll 8
    // `s` and `t` must be different buffers: column 7 still reads columns 0, 2 and 3 of `s` after
    // those columns of `t` are written.
    for (int j = 0; j < 8; ++j)
        t[j] = kT0[byte_of(s[j], 0)] ^ kT1[byte_of(s[(j + kShift1) % 8], 1)] ^
               kT2[byte_of(s[(j + kShift2) % 8], 2)] ^ kT3[byte_of(s[(j + kShift3) % 8], 3)] ^ k[j];
}

// The state is eight columns; `s` is replaced by its encryption.
void encrypt_state(const std::uint32_t* rk, std::uint32_t* s) {
    for (int j = 0; j < 8; ++j) s[j] ^= rk[j];
    std::uint32_t t[8];
    // Thirteen full rounds, alternating between the two buffers; the odd one
    // out ends in `t`.
    for (int round = 1; round + 1 < Rijndael256::kRounds; round += 2) {
        full_round(s, t, rk + 8 * round);
        full_round(t, s, rk + 8 * (round + 1));
    }
    // The loop covers rounds 1 to 12 in pairs and leaves the state in `s`; this is round 13, and
    // the last round then reads `t` and writes `s`.
    full_round(s, t, rk + 8 * (Rijndael256::kRounds - 1));
    const std::uint32_t* k = rk + 8 * Rijndael256::kRounds;
#pragma GCC unroll 8
    // The last round has no MixColumns, so it uses the bare S-box instead of the T tables.
    for (int j = 0; j < 8; ++j)
        s[j] = (std::uint32_t{kSbox[byte_of(t[j], 0)]} | std::uint32_t{kSbox[byte_of(t[(j + kShift1) % 8], 1)]} << 8 |
                std::uint32_t{kSbox[byte_of(t[(j + kShift2) % 8], 2)]} << 16 |
                std::uint32_t{kSbox[byte_of(t[(j + kShift3) % 8], 3)]} << 24) ^
               k[j];
}

void table_cbc_encrypt(const std::uint32_t* rk, std::uint8_t* chain, const std::uint8_t* in, std::uint8_t* out,
                       std::size_t blocks) {
    std::uint32_t s[8];
    for (int j = 0; j < 8; ++j) s[j] = load_le(chain + 4 * j);
    for (std::size_t b = 0; b < blocks; ++b, in += kRijndael256Block, out += kRijndael256Block) {
        // `s` still holds the previous ciphertext block, so this XOR is the CBC chaining. The
        // input block is read completely before its output is stored, which lets `in` and `out` be
        // the same buffer.
        for (int j = 0; j < 8; ++j) s[j] ^= load_le(in + 4 * j);
        encrypt_state(rk, s);
        for (int j = 0; j < 8; ++j) store_le(s[j], out + 4 * j);
    }
    // Handing the last ciphertext block back lets the next call go on where this one stopped.
    for (int j = 0; j < 8; ++j) store_le(s[j], chain + 4 * j);
    OPENSSL_cleanse(s, sizeof s);
}

}  // namespace

bool Rijndael256::aesni_available() {
    // The processor is asked once; a function-local static is also initialised safely when threads
    // race to it.
    static const bool available = detail::aesni_supported();
    return available;
}

Rijndael256::Engine Rijndael256::best_engine() { return aesni_available() ? Engine::AesNi : Engine::Table; }

// A request for AesNi on a processor without it falls back to Table, so engine() can differ from
// the argument.
Rijndael256::Rijndael256(std::span<const std::uint8_t, kRijndael256Key> key, Engine engine)
    : engine_(engine == Engine::AesNi && !aesni_available() ? Engine::Table : engine) {
    expand_key(key.data(), round_keys_);
}

Rijndael256::~Rijndael256() { OPENSSL_cleanse(round_keys_, sizeof round_keys_); }

void Rijndael256::encrypt_block(const std::uint8_t* in, std::uint8_t* out) const {
    // With an all-zero chain the CBC XOR changes nothing, which leaves the bare block cipher. The
    // chain is local because cbc_encrypt overwrites it.
    std::uint8_t zero[kRijndael256Block] = {};
    cbc_encrypt(zero, in, out, 1);
}

void Rijndael256::cbc_encrypt(std::uint8_t* chain, const std::uint8_t* in, std::uint8_t* out,
                              std::size_t blocks) const {
    if (blocks == 0) return;
    if (engine_ == Engine::AesNi)
        detail::aesni_cbc_encrypt(round_keys_, chain, in, out, blocks);
    else
        table_cbc_encrypt(round_keys_, chain, in, out, blocks);
}

Rijndael256CbcEncryptor::Rijndael256CbcEncryptor(std::span<const std::uint8_t, kRijndael256Key> key,
                                                 std::span<const std::uint8_t, kRijndael256Block> iv,
                                                 Rijndael256::Engine engine)
    : cipher_(key, engine) {
    std::copy(iv.begin(), iv.end(), chain_.begin());
}

// `pending_` can hold plaintext; the round keys are wiped by the destructor of `cipher_`.
Rijndael256CbcEncryptor::~Rijndael256CbcEncryptor() { OPENSSL_cleanse(pending_.data(), pending_.size()); }

// `data` must not point into `out`, since the resize may move its storage. Feeding 20 and then 50
// bytes: 12 of the 50 complete the held block, 32 are encrypted directly and 6 stay pending.
void Rijndael256CbcEncryptor::update(std::span<const std::uint8_t> data, util::Bytes& out) {
    if (pending_length_ > 0) {
        std::size_t take = std::min(data.size(), kRijndael256Block - pending_length_);
        std::copy_n(data.begin(), take, pending_.begin() + static_cast<std::ptrdiff_t>(pending_length_));
        pending_length_ += take;
        data = data.subspan(take);
        // All of `data` has been taken here. Going on would set the pending length to 0 and lose
        // the held bytes.
        if (pending_length_ < kRijndael256Block) return;
        std::size_t at = out.size();
        out.resize(at + kRijndael256Block);
        cipher_.cbc_encrypt(chain_.data(), pending_.data(), out.data() + at, 1);
        pending_length_ = 0;
    }
    std::size_t blocks = data.size() / kRijndael256Block;
    if (blocks > 0) {
        std::size_t at = out.size();
        out.resize(at + blocks * kRijndael256Block);
        cipher_.cbc_encrypt(chain_.data(), data.data(), out.data() + at, blocks);
    }
    std::size_t rest = data.size() - blocks * kRijndael256Block;
    std::copy_n(data.end() - static_cast<std::ptrdiff_t>(rest), rest, pending_.begin());
    pending_length_ = rest;
}

void Rijndael256CbcEncryptor::finish(util::Bytes& out) {
    // update leaves fewer than 32 bytes pending, so `n` is 1 to 32: 6 pending bytes get 26 bytes
    // of value 26, none get a full block of 32.
    auto n = static_cast<std::uint8_t>(kRijndael256Block - pending_length_);
    std::fill(pending_.begin() + static_cast<std::ptrdiff_t>(pending_length_), pending_.end(), n);
    std::size_t at = out.size();
    out.resize(at + kRijndael256Block);
    cipher_.cbc_encrypt(chain_.data(), pending_.data(), out.data() + at, 1);
    pending_length_ = 0;
}

util::Bytes rijndael256_cbc_encrypt(std::span<const std::uint8_t, kRijndael256Key> key,
                                    std::span<const std::uint8_t, kRijndael256Block> iv,
                                    std::span<const std::uint8_t> data, Rijndael256::Engine engine) {
    Rijndael256CbcEncryptor cbc(key, iv, engine);
    util::Bytes out;
    // Reserves the exact final size, so that the appends do not reallocate: 70 bytes give 96, 64
    // from update and 32 from finish.
    out.reserve(Rijndael256CbcEncryptor::padded_length(data.size()));
    cbc.update(data, out);
    cbc.finish(out);
    return out;
}

}  // namespace ws_server
