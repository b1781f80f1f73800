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
    // The PKI's user key and certificate under `id_hex`, labelled "Test User".
    void import_user(const std::string& id_hex = kUserKeyIdHex) {
        const auto& pki = Pki::shared();
        hsm.import_key_and_cert(token.label, pki.key("user"), pki.pem("user"), id_hex, "Test User");
    }
    pkcs11::CertInfo user_cert(std::string label = "Test User", std::string key_id_hex = kUserKeyIdHex) const {
        auto info = pkcs11::cert_info_from_der(0, Pki::shared().der_bytes("user"), *util::hex_decode(key_id_hex));
        info->label = std::move(label);
        return *info;
    }
};

}  // namespace kktest

#include "pkcs11/login.hpp"
#include "pkcs11/objects.hpp"

namespace kktest {

// Creates one object on the token as the logged-in user (what another
// program could have left there). Returns an empty text or the error.
inline std::string create_object(const pkcs11::TokenInfo& token, std::vector<pkcs11::Attr> attrs) {
    auto login = pkcs11::TokenLogin::open(token, CKU_USER, util::SecureString(SoftHsm::kUserPin));
    if (!login) return pkcs11::failure_text(login.error());
    auto raw = pkcs11::raw_template(attrs);
    CK_OBJECT_HANDLE handle;
    auto s = login->session().call(&CK_FUNCTION_LIST::C_CreateObject, "C_CreateObject", raw.data(),
                                   static_cast<CK_ULONG>(raw.size()), &handle);
    return s ? "" : pkcs11::error_text(s.error());
}

inline std::vector<pkcs11::Attr> cert_object(const util::Bytes& value, const std::string& label, const util::Bytes& id) {
    std::vector<pkcs11::Attr> attrs{pkcs11::Attr::ulong(CKA_CLASS, CKO_CERTIFICATE),
                                    pkcs11::Attr::ulong(CKA_CERTIFICATE_TYPE, CKC_X_509),
                                    pkcs11::Attr::boolean(CKA_TOKEN, true), pkcs11::Attr::bytes(CKA_VALUE, value),
                                    pkcs11::Attr::bytes(CKA_SUBJECT, util::Bytes{0x30, 0x00})};
    if (!label.empty()) attrs.push_back(pkcs11::Attr::bytes(CKA_LABEL, util::as_bytes(label)));
    if (!id.empty()) attrs.push_back(pkcs11::Attr::bytes(CKA_ID, id));
    return attrs;
}

}  // namespace kktest
