#include "signing/openssl_util.hpp"

#include <openssl/err.h>
#include <openssl/rsa.h>

namespace signing::ossl {

std::string last_error() {
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) return reason;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

util::Result<X509Ptr> decode_certificate(std::span<const std::uint8_t> der) {
    ERR_clear_error();
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return util::fail(der.empty() ? std::string("empty certificate") : last_error());
    if (p != der.data() + der.size()) return util::fail("trailing data after the certificate");
    return cert;
}

util::Status verify_rsa_sha256_digest(EVP_PKEY* key, std::span<const std::uint8_t> digest,
                                      std::span<const std::uint8_t> signature) {
    ERR_clear_error();
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return util::fail("not an RSA key");
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                    EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1)
        return util::fail(last_error());
    int rc = EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size());
    if (rc != 1) {
        std::string why = last_error();
        return util::fail(why == "unknown error" ? std::string("verification failed") : why);
    }
    return {};
}

}  // namespace signing::ossl
