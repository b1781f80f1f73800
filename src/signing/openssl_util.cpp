/*
 * Checks an RSA PKCS #1 v1.5 signature against a SHA-256 digest the caller has already computed,
 * and reports a failure as a status with text.
 */
#include "signing/openssl_util.hpp"

#include <openssl/err.h>
#include <openssl/rsa.h>

namespace signing::ossl {

util::Status verify_rsa_sha256_digest(EVP_PKEY* key, std::span<const std::uint8_t> digest,
                                      std::span<const std::uint8_t> signature) {
    // OpenSSL's error queue belongs to the thread, so entries left by earlier calls could
    // otherwise end up in the messages below.
    ERR_clear_error();
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return util::fail("not an RSA key");
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                    EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1)
        return util::fail(last_error());
    // A mismatch gives 0 and other errors a negative value; both count as failure.
    if (EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) != 1)
        return util::fail(revocation::openssl_error("verification failed"));
    return {};
}

}  // namespace signing::ossl
