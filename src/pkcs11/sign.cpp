#include "pkcs11/sign.hpp"

#include "pkcs11/login.hpp"
#include "pkcs11/objects.hpp"

namespace pkcs11 {
namespace {

constexpr const char* kKeyNotFound = "Private key not found";

// The private key of the certificate: by CKA_ID first, then by label.
util::Result<CK_OBJECT_HANDLE> certificate_key(const Session& session, const CertInfo& cert) {
    if (!cert.key_id.empty()) {
        auto found = find_objects(session, {Attr::ulong(CKA_CLASS, CKO_PRIVATE_KEY), Attr::bytes(CKA_ID, cert.key_id)});
        if (!found) return util::fail(error_text(found.error()));
        if (!found->empty()) return found->front();
    }
    return find_private_key(session, util::as_bytes(cert.label));
}

// C_Sign twice: once for the length, once into a buffer of that length.
util::Result<util::Bytes> sign_once(const Session& session, std::span<const std::uint8_t> data) {
    CK_ULONG length = 0;
    auto* in = const_cast<CK_BYTE*>(data.data());
    auto in_len = static_cast<CK_ULONG>(data.size());
    if (auto s = session.call(&CK_FUNCTION_LIST::C_Sign, "C_Sign", in, in_len, nullptr, &length); !s)
        return util::fail(error_text(s.error()));
    util::Bytes signature(length);
    if (auto s = session.call(&CK_FUNCTION_LIST::C_Sign, "C_Sign", in, in_len, signature.data(), &length); !s)
        return util::fail(error_text(s.error()));
    signature.resize(length);
    return signature;
}

util::Result<util::Bytes> sign_parts(const Session& session, const ChunkReader& read) {
    util::Bytes buffer(1 << 20);
    for (;;) {
        auto n = read(buffer);
        if (!n) {
            // Ends the token's signing operation before the session closes.
            CK_ULONG none = 0;
            (void)session.call(&CK_FUNCTION_LIST::C_SignFinal, "C_SignFinal", nullptr, &none);
            return util::fail(n.error());
        }
        if (*n == 0) break;
        if (auto s = session.call(&CK_FUNCTION_LIST::C_SignUpdate, "C_SignUpdate", buffer.data(),
                                  static_cast<CK_ULONG>(std::min(*n, buffer.size())));
            !s)
            return util::fail(error_text(s.error()));
    }
    CK_ULONG length = 0;
    if (auto s = session.call(&CK_FUNCTION_LIST::C_SignFinal, "C_SignFinal", nullptr, &length); !s)
        return util::fail(error_text(s.error()));
    util::Bytes signature(length);
    if (auto s = session.call(&CK_FUNCTION_LIST::C_SignFinal, "C_SignFinal", signature.data(), &length); !s)
        return util::fail(error_text(s.error()));
    signature.resize(length);
    return signature;
}

// Logs in, finds the certificate's key, starts `mechanism` on it and hands
// the session to `sign`.
template <class Sign>
util::Result<util::Bytes> with_key(const TokenInfo& token, const util::SecureString& pin, const CertInfo& cert,
                                   CK_MECHANISM_TYPE mechanism_type, Sign&& sign) {
    auto login = TokenLogin::open(token, CKU_USER, pin);
    if (!login) return util::fail(failure_text(login.error()));
    auto key = certificate_key(login->session(), cert);
    if (!key) return util::fail(key.error());
    CK_MECHANISM mechanism{mechanism_type, nullptr, 0};
    if (auto s = login->session().call(&CK_FUNCTION_LIST::C_SignInit, "C_SignInit", &mechanism, *key); !s)
        return util::fail(error_text(s.error()));
    return sign(login->session());
}

}  // namespace

util::Result<CK_OBJECT_HANDLE> find_private_key(const Session& session, std::span<const std::uint8_t> label) {
    if (label.empty()) return util::fail(kKeyNotFound);
    auto found = find_objects(session, {Attr::ulong(CKA_CLASS, CKO_PRIVATE_KEY), Attr::bytes(CKA_LABEL, label)});
    if (!found) return util::fail(error_text(found.error()));
    if (found->empty()) return util::fail(kKeyNotFound);
    return found->front();
}

util::Result<util::Bytes> sign_data(const TokenInfo& token, const util::SecureString& pin, const CertInfo& cert,
                                    std::span<const std::uint8_t> data) {
    return with_key(token, pin, cert, CKM_SHA256_RSA_PKCS,
                    [&](const Session& session) { return sign_once(session, data); });
}

util::Result<util::Bytes> sign_stream(const TokenInfo& token, const util::SecureString& pin, const CertInfo& cert,
                                      const ChunkReader& read) {
    return with_key(token, pin, cert, CKM_SHA256_RSA_PKCS,
                    [&](const Session& session) { return sign_parts(session, read); });
}

util::Result<util::Bytes> sign_digest(const TokenInfo& token, const util::SecureString& pin, const CertInfo& cert,
                                      std::span<const std::uint8_t> sha256) {
    if (sha256.size() != 32) return util::fail("sign digest: expected a 32-byte SHA-256 digest");
    // DigestInfo ::= SEQUENCE { SEQUENCE { sha256, NULL }, OCTET STRING digest }
    static constexpr std::uint8_t kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                               0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    util::Bytes digest_info(std::begin(kPrefix), std::end(kPrefix));
    digest_info.insert(digest_info.end(), sha256.begin(), sha256.end());
    return with_key(token, pin, cert, CKM_RSA_PKCS,
                    [&](const Session& session) { return sign_once(session, digest_info); });
}

}  // namespace pkcs11
