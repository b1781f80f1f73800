#include "signing/token_signer.hpp"

#include "pkcs11/sign.hpp"

namespace signing {
namespace {

util::Result<Bytes> read_all(const ChunkReader& read) {
    Bytes content;
    Bytes buffer(1 << 20);
    for (;;) {
        auto n = read(buffer);
        if (!n) return util::fail(n.error());
        if (*n == 0) return content;
        content.insert(content.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

}  // namespace

util::Result<Bytes> TokenSigner::sign(ByteView data) { return pkcs11::sign_data(token_, pin_, cert_, data); }

util::Result<Bytes> TokenSigner::sign_digest(ByteView digest) {
    return pkcs11::sign_digest(token_, pin_, cert_, digest);
}

util::Result<Bytes> TokenSigner::sign_content(ByteView digest, const ContentSource& source) {
    auto key = pkcs11::KeySession::open(token_, pin_, cert_);
    if (!key) return util::fail(key.error());
    // Tokens differ in what they allow a key (raw RSA, multi-part signing); a
    // refusal of one way moves on to the next. The last one holds the whole
    // content in memory, so it comes last.
    auto signature = key->sign_digest(digest);
    if (!signature && signature.error().refused) signature = key->sign_stream(source());
    if (!signature && signature.error().refused) {
        auto content = read_all(source());
        if (!content) return util::fail(content.error());
        signature = key->sign_data(*content);
    }
    if (!signature) return util::fail(signature.error().error());
    return std::move(*signature);
}

}  // namespace signing
