#pragma once
// libmcrypt's rijndael-256 in CBC mode, as an independent implementation to
// check ours against. The data must be a whole number of 32-byte blocks.
#include <mcrypt.h>

#include <span>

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

}  // namespace kktest
