#pragma once
// A SoftHSM token holding the test PKI's user key and certificate, with the
// records the token operations take.
#include <string>

#include "pkcs11/cert_info.hpp"
#include "pkcs11/types.hpp"
#include "test_support.hpp"
#include "util/secure_buffer.hpp"

namespace kktest {

inline const std::string kUserKeyIdHex = "a1b2c3d4e5f60718293a4b5c6d7e8f9001122334";

struct SoftToken {
    SoftHsm hsm;
    pkcs11::TokenInfo token;
    util::SecureString pin{SoftHsm::kUserPin};
    util::SecureString so_pin{SoftHsm::kSoPin};

    // An empty token.
    explicit SoftToken(const std::string& label = "KK Ops") {
        token.label = label;
        token.serial = hsm.init_token(label);
        token.driver_path = SoftHsm::kModule;
    }
    // The PKI's user key and certificate under kUserKeyIdHex, labelled "Test User".
    void import_user() {
        const auto& pki = Pki::shared();
        hsm.import_key_and_cert(token.label, pki.key("user"), pki.pem("user"), kUserKeyIdHex, "Test User");
    }
    pkcs11::CertInfo user_cert(std::string label = "Test User", std::string key_id_hex = kUserKeyIdHex) const {
        auto info = pkcs11::cert_info_from_der(0, Pki::shared().der_bytes("user"), *util::hex_decode(key_id_hex));
        info->label = std::move(label);
        return *info;
    }
};

}  // namespace kktest
