/*
 * Logs in, has the token generate an RSA pair, reads the public half back, builds the request body
 * from it and has the private key sign that body. One logged-in session serves all the steps and
 * ends when the entry function returns. Before the pair exists a failure simply returns; after
 * that, a failure in the request steps goes through the clean-up, which uses the same session.
 */
#include "pkcs11/keygen.hpp"

#include <cstdio>

#include <openssl/rand.h>

#include "pkcs11/csr.hpp"
#include "pkcs11/login.hpp"
#include "pkcs11/objects.hpp"
#include "pkcs11/sign.hpp"

namespace pkcs11 {
namespace {

constexpr CK_ULONG kModulusBits = 2048;

// Handles only: the private key itself stays on the token, and later steps refer to it through its
// handle.
struct KeyPair {
    CK_OBJECT_HANDLE public_key = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE private_key = CK_INVALID_HANDLE;
};

DriverResult<KeyPair> generate(const Session& session, const util::Bytes& key_id, const std::string& label) {
    auto name = util::as_bytes(label);
    // The exponent is a big-endian number: 01 00 01 is 65537. CKA_ID and CKA_LABEL are the same in
    // both templates, so the two objects can be matched to each other later.
    std::vector<Attr> public_template{
        Attr::boolean(CKA_TOKEN, true),    Attr::boolean(CKA_PRIVATE, false),
        Attr::boolean(CKA_ENCRYPT, true),  Attr::boolean(CKA_VERIFY, true),
        Attr::ulong(CKA_MODULUS_BITS, kModulusBits), Attr::bytes(CKA_PUBLIC_EXPONENT, util::Bytes{0x01, 0x00, 0x01}),
        Attr::bytes(CKA_ID, key_id),       Attr::bytes(CKA_LABEL, name),
    };
    // CKA_PRIVATE makes the object usable only after login, and CKA_SENSITIVE keeps its secret
    // values from being read in plain text.
    std::vector<Attr> private_template{
        Attr::boolean(CKA_TOKEN, true),     Attr::boolean(CKA_PRIVATE, true), Attr::boolean(CKA_SENSITIVE, true),
        Attr::boolean(CKA_DECRYPT, true),   Attr::boolean(CKA_SIGN, true),    Attr::bytes(CKA_ID, key_id),
        Attr::bytes(CKA_LABEL, name),
    };
    // The raw arrays point into the two templates, which must stay alive and unchanged until
    // C_GenerateKeyPair returns.
    auto pub = raw_template(public_template);
    auto priv = raw_template(private_template);
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    KeyPair pair;
    auto s = session.call(&CK_FUNCTION_LIST::C_GenerateKeyPair, "C_GenerateKeyPair", &mechanism, pub.data(),
                          static_cast<CK_ULONG>(pub.size()), priv.data(), static_cast<CK_ULONG>(priv.size()),
                          &pair.public_key, &pair.private_key);
    if (!s) return std::unexpected(s.error());
    return pair;
}

// Steps after the key pair exists; a failure text here means the pair must go.
util::Result<std::string> make_request(const Session& session, const KeyPair& pair, const std::string& common_name) {
    auto attrs = read_attributes(session, pair.public_key, {CKA_MODULUS, CKA_PUBLIC_EXPONENT});
    if (!attrs) return util::fail(error_text(attrs.error()).context("read pubkey"));
    const auto& modulus = (*attrs)[0];
    const auto& exponent = (*attrs)[1];
    // A value can be absent (the driver refused it) or present with length zero; neither can form
    // a public key.
    if (!modulus || modulus->empty() || !exponent || exponent->empty())
        return util::fail("could not read generated public key");
    // The bytes signed here are the very bytes placed in the request; changing `info` between the
    // two steps would invalidate the signature.
    auto info = csr::request_info(common_name, *modulus, *exponent);
    // This mechanism includes the SHA-256 hashing, so the request body is passed whole and not as
    // a digest.
    auto signature = sign_with_key(session, pair.private_key, CKM_SHA256_RSA_PKCS, info);
    if (!signature) return util::fail(signature.error().context("csr sign"));
    return csr::pem("CERTIFICATE REQUEST", csr::request(info, *signature));
}

// Tries each object on its own, so a private key that cannot be destroyed does not keep the public
// one from being removed. Failures are only logged; the caller still returns the original reason.
void destroy_pair(const Session& session, const KeyPair& pair, const std::string& why) {
    for (CK_OBJECT_HANDLE object : {pair.private_key, pair.public_key}) {
        auto s = session.call(&CK_FUNCTION_LIST::C_DestroyObject, "C_DestroyObject", object);
        if (!s)
            std::fprintf(stderr, "[enroll] keygen failed (%s); key object left behind: %s\n", why.c_str(),
                         error_text(s.error()).c_str());
    }
}

}  // namespace

util::Result<KeyPairRequest> generate_keypair_and_csr(const TokenInfo& token, const util::SecureString& pin,
                                                      const std::string& common_name) {
    auto login = TokenLogin::open(token, CKU_USER, pin);
    if (!login) return util::fail(failure_text(login.error()));
    const Session& session = login->session();

    // The id is drawn before anything is created, so a failing random generator leaves nothing on
    // the token to clean up.
    util::Bytes key_id(kKeyIdLength);
    if (RAND_bytes(key_id.data(), static_cast<int>(key_id.size())) != 1)
        return util::fail("keygen: no random bytes for the key id");
    auto pair = generate(session, key_id, common_name);
    if (!pair) return util::fail(error_text(pair.error()).context("keygen"));

    auto pem = make_request(session, *pair, common_name);
    if (!pem) {
        destroy_pair(session, *pair, pem.error());
        return util::fail(pem.error());
    }
    return KeyPairRequest{std::move(key_id), std::move(*pem)};
}

}  // namespace pkcs11
