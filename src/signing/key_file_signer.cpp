/*
 * Signs with an RSA private key loaded from a PEM file, holding the certificate beside it. Data is
 * hashed with SHA-256 first and then takes the same path as a ready digest.
 */
#include "signing/key_file_signer.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "signing/digest.hpp"

namespace signing {

util::Result<KeyFileSigner> KeyFileSigner::load(const std::filesystem::path& key_pem, Bytes certificate) {
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(key_pem.c_str(), "rb"), std::fclose);
    if (!f) return util::fail("open " + key_pem.string() + ": " + std::strerror(errno));
    ossl::PkeyPtr key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
    if (!key) return util::fail("read key " + key_pem.string() + ": " + ossl::last_error());
    return KeyFileSigner(std::move(key), std::move(certificate));
}

util::Result<Bytes> KeyFileSigner::sign(ByteView data) { return sign_digest(sha256(data)); }

util::Result<Bytes> KeyFileSigner::sign_digest(ByteView digest) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    std::size_t length = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) != 1)
        return util::fail("sign: " + ossl::last_error());
    Bytes out(length);
    // The call above had no output buffer and only gave the largest size; this one signs and sets
    // `length` to the bytes written, hence the resize.
    if (EVP_PKEY_sign(ctx.get(), out.data(), &length, digest.data(), digest.size()) != 1)
        return util::fail("sign: " + ossl::last_error());
    out.resize(length);
    return out;
}

}  // namespace signing
