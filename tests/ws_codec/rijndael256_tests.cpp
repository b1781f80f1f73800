/*
 * Checks the 256-bit block cipher and its CBC mode against fixed answers, against libmcrypt and
 * against itself. Single blocks and whole messages run once for each engine the machine offers, so
 * the table code and the AES-NI code must give the same bytes. The streaming encryptor is then fed
 * in pieces and compared with the one-call result. Data comes from seeded generators, so a failure
 * repeats with the same input.
 */
#include <gtest/gtest.h>

#include <random>

#include "mcrypt_oracle.hpp"
#include "util/encoding.hpp"
#include "ws_codec/rijndael256.hpp"

namespace {

using util::Bytes;
using ws_server::Rijndael256;

Bytes hex(std::string_view text) { return *util::hex_decode(text); }

// Keeps the low eight bits of each draw; the same seed gives the same bytes on every run.
Bytes pseudo_random(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
}

// Without AES-NI support the list holds the table engine alone, and the tests still pass.
std::vector<Rijndael256::Engine> engines() {
    std::vector<Rijndael256::Engine> list{Rijndael256::Engine::Table};
    if (Rijndael256::aesni_available()) list.push_back(Rijndael256::Engine::AesNi);
    return list;
}

const char* name(Rijndael256::Engine e) { return e == Rijndael256::Engine::Table ? "table" : "aes-ni"; }

// The data with the envelope padding: n bytes of value n, n = 1..32.
Bytes padded(Bytes data) {
    // Full blocks gain another whole block: size 31 gives n = 1, sizes 0 and 32 give n = 32.
    auto n = static_cast<std::uint8_t>(32 - data.size() % 32);
    data.insert(data.end(), n, n);
    return data;
}

TEST(Rijndael256, KnownAnswers) {
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const Case cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe",
         "3243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c8",
         "a49406115dfb30a40418aafa4869b7c6a886ff31602a7dd19c889dc64f7e4e7a"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "623d2bd4ca3796dc3d02ecf2f37fb637fd3da58509cebb67ab9265b04db51e7d"},
    };
    for (auto engine : engines()) {
        for (const auto& c : cases) {
            Bytes key = hex(c.key), plain = hex(c.plain), out(32);
            Rijndael256 cipher(std::span<const std::uint8_t, 32>(key.data(), 32), engine);
            // Without this a silent switch to the other engine would test one of them twice.
            ASSERT_EQ(cipher.engine(), engine);
            cipher.encrypt_block(plain.data(), out.data());
            EXPECT_EQ(util::hex_lower(out), c.cipher) << name(engine);
        }
    }
}

TEST(Rijndael256, CbcMatchesLibmcryptWithEnvelopePadding) {
    for (std::size_t length : {0, 1, 31, 32, 33, 1 << 20}) {
        Bytes key = pseudo_random(32, 1 + static_cast<unsigned>(length)), iv = pseudo_random(32, 2),
              data = pseudo_random(length, 3);
        // Only the oracle gets padded input; our function takes the raw data and must pad it
        // itself.
        Bytes expected = kktest::mcrypt_rijndael256_cbc(key, iv, padded(data));
        ASSERT_EQ(expected.size(), (length / 32 + 1) * 32);
        for (auto engine : engines()) {
            Bytes ours = ws_server::rijndael256_cbc_encrypt(std::span<const std::uint8_t, 32>(key.data(), 32),
                                                            std::span<const std::uint8_t, 32>(iv.data(), 32), data,
                                                            engine);
            EXPECT_EQ(ours, expected) << name(engine) << " length " << length;
        }
    }
}

TEST(Rijndael256, PiecewiseEqualsWhole) {
    Bytes key = pseudo_random(32, 4), iv = pseudo_random(32, 5), data = pseudo_random(100000, 6);
    std::span<const std::uint8_t, 32> k(key.data(), 32), v(iv.data(), 32);
    Bytes whole = ws_server::rijndael256_cbc_encrypt(k, v, data);
    // Piece sizes that start, end and straddle blocks in every way.
    for (std::size_t piece : {1, 5, 31, 32, 33, 64, 4099, 65536}) {
        ws_server::Rijndael256CbcEncryptor cbc(k, v);
        Bytes out;
        // 100000 is 3125 blocks of 32, so finish() still owes a full block of padding.
        for (std::size_t at = 0; at < data.size(); at += piece)
            cbc.update(std::span(data).subspan(at, std::min(piece, data.size() - at)), out);
        // An empty update in mid-stream must neither add output nor disturb the buffered bytes.
        cbc.update({}, out);
        cbc.finish(out);
        EXPECT_EQ(out, whole) << "pieces of " << piece;
    }
}

}  // namespace
