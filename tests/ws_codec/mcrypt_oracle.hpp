#pragma once
// libmcrypt's rijndael-256 in CBC mode, as an independent implementation to
// check ours against. The data must be a whole number of 32-byte blocks.
#include <mcrypt.h>

#include <span>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "util/encoding.hpp"

namespace kktest {

inline util::Bytes mcrypt_rijndael256_cbc(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                          std::span<const std::uint8_t> data, bool decrypt = false) {
    MCRYPT td = mcrypt_module_open(const_cast<char*>("rijndael-256"), nullptr, const_cast<char*>("cbc"), nullptr);
    if (td == MCRYPT_FAILED) return {};
    util::Bytes buf(data.begin(), data.end());
    util::Bytes key_copy(key.begin(), key.end()), iv_copy(iv.begin(), iv.end());
    mcrypt_generic_init(td, key_copy.data(), static_cast<int>(key_copy.size()), iv_copy.data());
    if (!buf.empty()) {
        if (decrypt)
            mdecrypt_generic(td, buf.data(), static_cast<int>(buf.size()));
        else
            mcrypt_generic(td, buf.data(), static_cast<int>(buf.size()));
    }
    mcrypt_generic_deinit(td);
    mcrypt_module_close(td);
    return buf;
}

inline std::uint32_t u32_le(const util::Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Unwraps with `openssl pkeyutl` and the user's private key.
inline util::Bytes openssl_unwrap(const kktest::TempDir& dir, std::span<const std::uint8_t> wrapped) {
    kktest::write_file(dir / "wrapped", std::string(wrapped.begin(), wrapped.end()));
    kktest::run_ok({"openssl", "pkeyutl", "-decrypt", "-inkey", kktest::Pki::shared().key("user").string(), "-in",
                    (dir / "wrapped").string(), "-out", (dir / "unwrapped").string()});
    return kktest::read_bytes(dir / "unwrapped");
}

// Opens an envelope as its recipient would, with tools that are not ours:
// openssl for the content key, libmcrypt for the body. Checks the layout and
// the padding on the way.
inline util::Bytes open_envelope(const util::Bytes& enc) {
    kktest::TempDir dir;
    EXPECT_GE(enc.size(), 8u);
    std::uint32_t wrapped_length = u32_le(enc, 0);
    EXPECT_EQ(u32_le(enc, 4), 32u);
    std::size_t body = 8 + wrapped_length + 32;
    EXPECT_GE(enc.size(), body + 32);
    EXPECT_EQ((enc.size() - body) % 32, 0u);
    util::Bytes key = openssl_unwrap(dir, std::span(enc).subspan(8, wrapped_length));
    EXPECT_EQ(key.size(), 32u);
    util::Bytes plain = kktest::mcrypt_rijndael256_cbc(key, std::span(enc).subspan(8 + wrapped_length, 32),
                                                 std::span(enc).subspan(body), true);
    std::uint8_t n = plain.back();
    EXPECT_TRUE(n >= 1 && n <= 32);
    for (std::size_t i = plain.size() - n; i < plain.size(); ++i) EXPECT_EQ(plain[i], n);
    plain.resize(plain.size() - n);
    return plain;
}

}  // namespace kktest
