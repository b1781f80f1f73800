#pragma once
// Rijndael with a 256-bit block and a 256-bit key (Nb = 8, Nk = 8, 14 rounds,
// row shifts 1, 3 and 4). This is not AES: AES is the 128-bit-block member of
// the family, and no library we ship offers the 256-bit block, so the cipher
// lives here. Only encryption is needed: the envelopes are opened by their
// recipients, never by us.
//
// Two engines compute the same function: a portable table form, and one built
// on the AES round instructions, picked at run time when the processor has
// them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "util/encoding.hpp"

namespace ws_server {

inline constexpr std::size_t kRijndael256Block = 32;
inline constexpr std::size_t kRijndael256Key = 32;

using Rijndael256Key = std::array<std::uint8_t, kRijndael256Key>;
using Rijndael256Iv = std::array<std::uint8_t, kRijndael256Block>;

class Rijndael256 {
public:
    enum class Engine { Table, AesNi };

    // The fastest engine this processor runs.
    static Engine best_engine();
    static bool aesni_available();

    explicit Rijndael256(std::span<const std::uint8_t, kRijndael256Key> key, Engine engine = best_engine());
    ~Rijndael256();
    Rijndael256(const Rijndael256&) = delete;
    Rijndael256& operator=(const Rijndael256&) = delete;

    Engine engine() const { return engine_; }

    void encrypt_block(const std::uint8_t* in, std::uint8_t* out) const;

    // CBC over `blocks` whole blocks; `chain` holds the previous ciphertext
    // block (the IV at the start) and is updated. `in` and `out` may be equal.
    void cbc_encrypt(std::uint8_t* chain, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const;

    static constexpr int kRounds = 14;
    static constexpr int kWords = 8 * (kRounds + 1);

private:
    // Round key words, each holding one column with row 0 in the low byte.
    alignas(16) std::uint32_t round_keys_[kWords];
    Engine engine_;
};

// CBC encryption with the envelope padding: n bytes of value n, n = 1..32, so
// that every input gains at least one byte. Fed piece by piece, it gives the
// same bytes as one call with the whole input.
class Rijndael256CbcEncryptor {
public:
    Rijndael256CbcEncryptor(std::span<const std::uint8_t, kRijndael256Key> key,
                            std::span<const std::uint8_t, kRijndael256Block> iv,
                            Rijndael256::Engine engine = Rijndael256::best_engine());
    ~Rijndael256CbcEncryptor();
    Rijndael256CbcEncryptor(const Rijndael256CbcEncryptor&) = delete;
    Rijndael256CbcEncryptor& operator=(const Rijndael256CbcEncryptor&) = delete;

    // Appends the ciphertext of every block completed by `data` to `out`.
    void update(std::span<const std::uint8_t> data, util::Bytes& out);
    // Pads, appends the last block and ends the stream.
    void finish(util::Bytes& out);

    // Ciphertext length for `data_length` bytes of input.
    static std::size_t padded_length(std::size_t data_length) {
        return (data_length / kRijndael256Block + 1) * kRijndael256Block;
    }

private:
    Rijndael256 cipher_;
    std::array<std::uint8_t, kRijndael256Block> chain_;
    std::array<std::uint8_t, kRijndael256Block> pending_{};
    std::size_t pending_length_ = 0;
};

// The whole input at once: padded CBC ciphertext.
util::Bytes rijndael256_cbc_encrypt(std::span<const std::uint8_t, kRijndael256Key> key,
                                    std::span<const std::uint8_t, kRijndael256Block> iv,
                                    std::span<const std::uint8_t> data,
                                    Rijndael256::Engine engine = Rijndael256::best_engine());

namespace detail {
// The AES-instruction engine (rijndael256_aesni.cpp); callers check support first.
void aesni_cbc_encrypt(const std::uint32_t* round_keys, std::uint8_t* chain, const std::uint8_t* in,
                       std::uint8_t* out, std::size_t blocks);
bool aesni_supported();
}  // namespace detail

}  // namespace ws_server
