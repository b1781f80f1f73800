#include "signing/token_signer.hpp"

#include "pkcs11/errors.hpp"
#include "pkcs11/sign.hpp"

namespace signing {

util::Result<Bytes> TokenSigner::sign(ByteView data) { return pkcs11::sign_data(token_, pin_, cert_, data); }

util::Result<Bytes> TokenSigner::sign_digest(ByteView digest) {
    auto signature = pkcs11::sign_digest(token_, pin_, cert_, digest);
    // A token without raw RSA (CKM_RSA_PKCS) refuses the mechanism when the
    // signing starts; the caller then lets the token hash the content itself.
    static const std::string kNoRawRsa =
        pkcs11::error_text(pkcs11::DriverError::pkcs11("C_SignInit", CKR_MECHANISM_INVALID));
    if (!signature && signature.error() == kNoRawRsa) return util::fail(std::string(kDigestSigningUnsupported));
    return signature;
}

util::Result<Bytes> TokenSigner::sign_stream(const ChunkReader& read) {
    return pkcs11::sign_stream(token_, pin_, cert_, read);
}

}  // namespace signing
