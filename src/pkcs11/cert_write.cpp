/*
 * Puts a certificate on a token beside its key pair, or removes a key pair that has no
 * certificate. CKA_ID ties the objects together in both directions. Writing logs in, compares the
 * certificate's RSA numbers with those of the key objects under the id, and only then creates the
 * certificate object. Cleanup takes the lock before logging in, stops if a certificate shares the
 * id, and reads each key object back before destroying it.
 */
#include "pkcs11/cert_write.hpp"

#include <algorithm>
#include <cstdio>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "pkcs11/cert_der.hpp"
#include "pkcs11/cert_info.hpp"
#include "pkcs11/lock.hpp"
#include "pkcs11/login.hpp"
#include "pkcs11/objects.hpp"

namespace pkcs11 {
namespace {

constexpr const char* kOtherKey =
    "write cert: the certificate's public key is not the key pair's under this CKA_ID — nothing written";
constexpr const char* kNoKey = "write cert: no key pair under this CKA_ID — nothing written";

// Makes big-endian numbers comparable whatever their padding: 00 01 00 01 and 01 00 01 both become
// 01 00 01. A value of zeros alone becomes empty.
util::Bytes strip_zeros(std::span<const std::uint8_t> v) {
    auto first = std::find_if(v.begin(), v.end(), [](std::uint8_t b) { return b != 0; });
    return {first, v.end()};
}

// The certificate's RSA modulus and exponent; none for other key types.
std::optional<std::pair<util::Bytes, util::Bytes>> rsa_numbers(X509& cert) {
    // get0 lends the key, which the certificate keeps owning, so it is not freed here.
    EVP_PKEY* key = X509_get0_pubkey(&cert);
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
    auto get = [key](const char* name) -> std::optional<util::Bytes> {
        // Starting from null makes OpenSSL allocate the number, which is why it has to be freed
        // below once its bytes are copied out.
        BIGNUM* bn = nullptr;
        if (!EVP_PKEY_get_bn_param(key, name, &bn)) return std::nullopt;
        util::Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
        BN_bn2bin(bn, out.data());
        BN_free(bn);
        return out;
    };
    auto n = get(OSSL_PKEY_PARAM_RSA_N), e = get(OSSL_PKEY_PARAM_RSA_E);
    if (!n || !e) return std::nullopt;
    return std::pair{*n, *e};
}

// Refuses a certificate whose public key is not the key pair's: the numbers
// of the public key object under the id, else of the private key object
// (RSA private key objects show their modulus and public exponent).
util::Status check_key_pair(const Session& session, std::span<const std::uint8_t> key_id, X509& cert) {
    for (CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
        auto found = find_objects(session, {Attr::ulong(CKA_CLASS, cls), Attr::bytes(CKA_ID, key_id)});
        if (!found) return util::fail(error_text(found.error()));
        // No object of this class, so the other class gets its turn.
        if (found->empty()) continue;
        auto attrs = read_attributes(session, found->front(), {CKA_MODULUS, CKA_PUBLIC_EXPONENT});
        if (!attrs) return util::fail(error_text(attrs.error()));
        // An object that does not show both numbers cannot be compared, so the search moves on.
        // When neither class yields them, the loop runs out and the result is `kNoKey`.
        if (!(*attrs)[0] || !(*attrs)[1]) continue;
        auto numbers = rsa_numbers(cert);
        // A certificate with a key other than RSA has no `numbers` and is refused as the wrong
        // key; testing that first also guards the dereferences after it. Both sides are stripped,
        // since a driver may pad its numbers with zeros.
        if (!numbers || strip_zeros(*(*attrs)[0]) != strip_zeros(numbers->first) ||
            strip_zeros(*(*attrs)[1]) != strip_zeros(numbers->second))
            return util::fail(kOtherKey);
        return {};
    }
    return util::fail(kNoKey);
}

// `attrs` is taken by value, so the attributes that `raw` is built from live until the driver has
// returned. The new object's handle is not needed and is dropped.
DriverStatus create(const Session& session, std::vector<Attr> attrs) {
    auto raw = raw_template(attrs);
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    return session.call(&CK_FUNCTION_LIST::C_CreateObject, "C_CreateObject", raw.data(),
                        static_cast<CK_ULONG>(raw.size()), &handle);
}

}  // namespace

std::string write_cert_error(const DriverError& error) { return "write cert: " + error_text(error); }

util::Status write_certificate(const TokenInfo& token, const util::SecureString& pin,
                               std::span<const std::uint8_t> key_id, std::span<const std::uint8_t> der) {
    auto login = TokenLogin::open(token, CKU_USER, pin);
    if (!login) return util::fail(failure_text(login.error()));
    // A reference into `login`, which therefore has to stay alive for as long as the session is
    // used.
    const Session& session = login->session();

    auto cert = parse_certificate(der);
    if (!cert) return util::fail(cert.error());
    // The subject exactly as the certificate carries it (OpenSSL may have read
    // a sloppily encoded name from a copy with its values made plain).
    auto fields = cert_der::locate(der);
    if (!fields) return util::fail("encode subject: could not encode the subject name");
    util::Bytes subject(fields->subject.begin(), fields->subject.end());

    // The last gate before the token is changed: any failure up to here leaves it without a new
    // object.
    if (auto s = check_key_pair(session, key_id, **cert); !s) return s;

    // CKA_TOKEN makes the object outlast the session, and CKA_PRIVATE false lets it be found
    // without a login. CKA_ID has to equal the key pair's, as that is how the cleanup below
    // recognises a key that has its certificate.
    std::vector<Attr> object{
        Attr::ulong(CKA_CLASS, CKO_CERTIFICATE), Attr::ulong(CKA_CERTIFICATE_TYPE, CKC_X_509),
        Attr::boolean(CKA_TOKEN, true),          Attr::boolean(CKA_PRIVATE, false),
        Attr::bytes(CKA_ID, key_id),             Attr::bytes(CKA_SUBJECT, subject),
        Attr::bytes(CKA_VALUE, der),
    };
    auto cn = common_name(*X509_get_subject_name(cert->get()));
    if (cn && !cn->empty()) {
        // A copy, because `object` is needed again without the label if this attempt fails.
        auto labelled = object;
        labelled.push_back(Attr::bytes(CKA_LABEL, util::as_bytes(*cn)));
        auto s = create(session, std::move(labelled));
        if (s) return {};
        std::fprintf(stderr, "[enroll] CKA_LABEL rejected (%s); writing without it\n", error_text(s.error()).c_str());
    }
    // Reached without a usable CN, or after the labelled attempt failed for whatever reason. In
    // the second case the error returned is this attempt's; the first one appears only on standard
    // error.
    if (auto s = create(session, std::move(object)); !s) return util::fail(write_cert_error(s.error()));
    return {};
}

util::Result<unsigned> destroy_orphan_keypair(const TokenInfo& token, const util::SecureString& pin,
                                              std::span<const std::uint8_t> key_id,
                                              std::chrono::nanoseconds lock_wait) {
    // Tested before the lock and the login, so a refused id costs neither waiting nor a PIN
    // attempt.
    if (key_id.size() < kMinCleanupKeyIdLength)
        return util::fail("refusing to clean up: CKA_ID is " + std::to_string(key_id.size()) +
                          " bytes, expected at least " + std::to_string(kMinCleanupKeyIdLength));
    // Declared before `login` and so destroyed after it: the login ends while the lock is still
    // held.
    auto lock = lock_with_timeout(lock_wait);
    if (!lock) return util::fail(util::Kind::TokenBusy, kTokenBusyStillRunning);
    auto login = TokenLogin::open(token, CKU_USER, pin);
    if (!login) return util::fail(failure_text(login.error()));
    const Session& session = login->session();

    auto certs = find_objects(session, {Attr::ulong(CKA_CLASS, CKO_CERTIFICATE), Attr::bytes(CKA_ID, key_id)});
    // A failed search must stop the cleanup too, because not knowing whether a certificate exists
    // is not the same as finding none.
    if (!certs) return util::fail(error_text(certs.error()));
    if (!certs->empty()) return util::fail("a certificate is paired with this key — nothing removed");

    // Counts objects, not pairs: a full pair gives 2, a pair with one half skipped gives 1.
    // Finding no keys gives 0, which is still a success.
    unsigned destroyed = 0;
    for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
        auto found = find_objects(session, {Attr::ulong(CKA_CLASS, cls), Attr::bytes(CKA_ID, key_id)});
        if (!found) return util::fail(error_text(found.error()));
        for (CK_OBJECT_HANDLE handle : *found) {
            // Read back before destroying: a driver whose search matched loosely
            // must not cost the user another key.
            auto attrs = read_attributes(session, handle, {CKA_CLASS, CKA_ID});
            if (!attrs) {
                std::fprintf(stderr, "[enroll] cleanup: skipping unreadable object: %s\n",
                             error_text(attrs.error()).c_str());
                // One bad object does not end the cleanup; the others are still tried, and the
                // lower count tells the caller.
                continue;
            }
            auto object_class = as_ulong((*attrs)[0]);
            const auto& id = (*attrs)[1];
            // An object without a readable class is not taken for a key, so it is left alone.
            bool is_key = object_class && (*object_class == CKO_PUBLIC_KEY || *object_class == CKO_PRIVATE_KEY);
            // `id` is tested before it is dereferenced. The comparison covers the full length, so
            // an id that merely begins with `key_id` does not match.
            if (!is_key || !id || !std::ranges::equal(*id, key_id)) {
                std::fprintf(stderr, "[enroll] cleanup: object did not re-verify, skipped\n");
                continue;
            }
            if (auto s = session.call(&CK_FUNCTION_LIST::C_DestroyObject, "C_DestroyObject", handle); !s) {
                std::fprintf(stderr, "[enroll] cleanup: destroy failed: %s\n", error_text(s.error()).c_str());
                continue;
            }
            // Reached only after the driver reported success, so skipped and failed objects are
            // not counted.
            ++destroyed;
        }
    }
    return destroyed;
}

}  // namespace pkcs11
