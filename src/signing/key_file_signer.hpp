#pragma once
// A Signer over an RSA private key held in memory (read from a PEM file): the
// stand-in for a token where no token is wanted, e.g. to compare our output
// with other tools' byte for byte.
#include <filesystem>
#include <memory>

#include "signing/openssl_util.hpp"
#include "signing/signer.hpp"

namespace signing {

class KeyFileSigner final : public Signer {
public:
    // `key_pem`: an unencrypted PEM private key; `certificate`: its certificate, DER.
    static util::Result<KeyFileSigner> load(const std::filesystem::path& key_pem, Bytes certificate);

    ByteView certificate() const override { return certificate_; }
    util::Result<Bytes> sign(ByteView data) override;
    util::Result<Bytes> sign_digest(ByteView digest) override;

private:
    KeyFileSigner(ossl::PkeyPtr key, Bytes certificate) : key_(std::move(key)), certificate_(std::move(certificate)) {}
    ossl::PkeyPtr key_;
    Bytes certificate_;
};

}  // namespace signing
