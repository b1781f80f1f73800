/*
 * Signs with the private key that belongs to a certificate. Opening a KeySession logs in and finds
 * the key; its methods choose a mechanism and what to feed it, and a shared helper starts the
 * operation before the one-call or the chunked routine finishes it. The free functions open a
 * KeySession for a single signature and drop it on return. Driver errors of the signing calls pass
 * through one function that marks PKCS#11 refusals, so that a caller holding a KeySession can try
 * another way without a new login.
 */
#include "pkcs11/sign.hpp"

#include "pkcs11/login.hpp"
#include "pkcs11/objects.hpp"

namespace pkcs11 {
namespace {

constexpr const char* kKeyNotFound = "Private key not found";

// The private key of the certificate: by CKA_ID first, then by label.
util::Result<CK_OBJECT_HANDLE> certificate_key(const Session& session, const CertInfo& cert) {
    // An id that matches no key falls through to the label search, but a driver error ends the
    // search at once. If several keys match, the first is taken.
    if (!cert.key_id.empty()) {
        auto found = find_objects(session, {Attr::ulong(CKA_CLASS, CKO_PRIVATE_KEY), Attr::bytes(CKA_ID, cert.key_id)});
        if (!found) return util::fail(error_text(found.error()));
        if (!found->empty()) return found->front();
    }
    return find_private_key(session, util::as_bytes(cert.label));
}

// Tokens refuse a way of signing they do not allow a key with many different
// return values (mechanism, key function, function failed...), so any PKCS#11
// error of a signing call counts as that refusal: the caller may try another way.
util::Failure refused(const DriverError& error) {
    util::Error text = error_text(error);
    // Errors that don't come from a PKCS#11 return value keep their own kind, since another
    // mechanism would not cure them.
    if (error.kind != DriverError::Kind::Pkcs11) return util::fail(std::move(text));
    return util::fail(util::Kind::MechanismRefused, std::move(text));
}

util::Result<util::Bytes> sign_once(const Session& session, std::span<const std::uint8_t> data) {
    CK_ULONG length = 0;
    // SoftHSM (and others) refuse a null data pointer even for zero bytes.
    static CK_BYTE nothing = 0;
    auto* in = data.empty() ? &nothing : const_cast<CK_BYTE*>(data.data());
    auto in_len = static_cast<CK_ULONG>(data.size());
    // With a null output buffer C_Sign just reports the length needed and leaves the operation
    // active, so the second call can finish it without a new C_SignInit.
    if (auto s = session.call(&CK_FUNCTION_LIST::C_Sign, "C_Sign", in, in_len, nullptr, &length); !s)
        return refused(s.error());
    util::Bytes signature(length);
    if (auto s = session.call(&CK_FUNCTION_LIST::C_Sign, "C_Sign", in, in_len, signature.data(), &length); !s)
        return refused(s.error());
    // The first length may be an upper bound; the second call writes the real one, and the buffer
    // is cut to it.
    signature.resize(length);
    return signature;
}

util::Result<util::Bytes> sign_parts(const Session& session, const ChunkReader& read) {
    // One buffer of 1 MiB serves all parts, so memory use doesn't grow with the content. With full
    // reads, 2.5 MiB goes out as 1, 1 and 0.5 MiB, and the next read answers 0.
    util::Bytes buffer(1 << 20);
    for (;;) {
        // A failed read leaves the signing operation open; closing the session ends it.
        auto n = read(buffer);
        if (!n) return util::fail(n.error());
        if (*n == 0) break;
        // The reader's count is not taken at its word: the minimum keeps the driver from reading
        // past the buffer if the count is larger.
        if (auto s = session.call(&CK_FUNCTION_LIST::C_SignUpdate, "C_SignUpdate", buffer.data(),
                                  static_cast<CK_ULONG>(std::min(*n, buffer.size())));
            !s)
            return refused(s.error());
    }
    // Same two steps as in sign_once: ask for the length, then fetch the signature. Empty content
    // gets here without any C_SignUpdate.
    CK_ULONG length = 0;
    if (auto s = session.call(&CK_FUNCTION_LIST::C_SignFinal, "C_SignFinal", nullptr, &length); !s)
        return refused(s.error());
    util::Bytes signature(length);
    if (auto s = session.call(&CK_FUNCTION_LIST::C_SignFinal, "C_SignFinal", signature.data(), &length); !s)
        return refused(s.error());
    signature.resize(length);
    return signature;
}

// C_SignInit, then `sign` on the started operation.
template <class Sign>
util::Result<util::Bytes> started(const Session& session, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism_type,
                                  Sign&& sign) {
    // The mechanisms used by KeySession take no parameter, hence the null pointer and zero length.
    // If C_SignInit fails, sign is not run, as there is no operation to feed.
    CK_MECHANISM mechanism{mechanism_type, nullptr, 0};
    if (auto s = session.call(&CK_FUNCTION_LIST::C_SignInit, "C_SignInit", &mechanism, key); !s)
        return refused(s.error());
    return sign();
}

}  // namespace

util::Result<util::Bytes> sign_with_key(const Session& session, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism,
                                        std::span<const std::uint8_t> data) {
    // The lambda may capture by reference because started() runs it before returning.
    return started(session, key, mechanism, [&] { return sign_once(session, data); });
}

util::Result<KeySession> KeySession::open(const TokenInfo& token, const util::SecureString& pin,
                                          const CertInfo& cert) {
    auto login = TokenLogin::open(token, CKU_USER, pin);
    if (!login) return util::fail(failure_text(login.error()));
    auto key = certificate_key(login->session(), cert);
    if (!key) return util::fail(key.error());
    // The login moves into the KeySession together with the key handle, since the handle is of use
    // only while that login's session is open. On the failures above, the local login is dropped
    // instead.
    return KeySession(std::move(*login), *key);
}

util::Result<util::Bytes> KeySession::sign_digest(std::span<const std::uint8_t> sha256) const {
    // The prefix below has the digest's length built in, so another size would give a malformed
    // DigestInfo.
    if (sha256.size() != 32) return util::fail("sign digest: expected a 32-byte SHA-256 digest");
    // DigestInfo ::= SEQUENCE { SEQUENCE { sha256, NULL }, OCTET STRING digest }
    static constexpr std::uint8_t kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                               0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    // CKM_RSA_PKCS pads and signs its input without hashing it, so the DigestInfo has to be built
    // here: 19 prefix bytes and 32 digest bytes make 51.
    util::Bytes digest_info(std::begin(kPrefix), std::end(kPrefix));
    digest_info.insert(digest_info.end(), sha256.begin(), sha256.end());
    const Session& session = login_.session();
    return started(session, key_, CKM_RSA_PKCS, [&] { return sign_once(session, digest_info); });
}

util::Result<util::Bytes> KeySession::sign_stream(const ChunkReader& read) const {
    const Session& session = login_.session();
    // This mechanism hashes on the token, so the parts go in as raw content, without a DigestInfo.
    return started(session, key_, CKM_SHA256_RSA_PKCS, [&] { return sign_parts(session, read); });
}

util::Result<util::Bytes> KeySession::sign_data(std::span<const std::uint8_t> data) const {
    const Session& session = login_.session();
    return started(session, key_, CKM_SHA256_RSA_PKCS, [&] { return sign_once(session, data); });
}

util::Result<CK_OBJECT_HANDLE> find_private_key(const Session& session, std::span<const std::uint8_t> label) {
    // An empty label is refused before the driver is asked, so it can't match a key whose own
    // label is empty.
    if (label.empty()) return util::fail(util::Kind::NotFound, kKeyNotFound);
    auto found = find_objects(session, {Attr::ulong(CKA_CLASS, CKO_PRIVATE_KEY), Attr::bytes(CKA_LABEL, label)});
    if (!found) return util::fail(error_text(found.error()));
    if (found->empty()) return util::fail(util::Kind::NotFound, kKeyNotFound);
    return found->front();
}

util::Result<util::Bytes> sign_data(const TokenInfo& token, const util::SecureString& pin, const CertInfo& cert,
                                    std::span<const std::uint8_t> data) {
    auto key = KeySession::open(token, pin, cert);
    if (!key) return util::fail(key.error());
    return key->sign_data(data);
}

util::Result<util::Bytes> sign_stream(const TokenInfo& token, const util::SecureString& pin, const CertInfo& cert,
                                      const ChunkReader& read) {
    auto key = KeySession::open(token, pin, cert);
    if (!key) return util::fail(key.error());
    return key->sign_stream(read);
}

util::Result<util::Bytes> sign_digest(const TokenInfo& token, const util::SecureString& pin, const CertInfo& cert,
                                      std::span<const std::uint8_t> sha256) {
    // Checked here as well as in KeySession, so that a digest of the wrong length fails before any
    // login is made.
    if (sha256.size() != 32) return util::fail("sign digest: expected a 32-byte SHA-256 digest");
    auto key = KeySession::open(token, pin, cert);
    if (!key) return util::fail(key.error());
    return key->sign_digest(sha256);
}

}  // namespace pkcs11
