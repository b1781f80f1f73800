#include "signing/token_signer.hpp"

#include "pkcs11/sign.hpp"

namespace signing {
namespace {

// The token refused that way of signing; another way may still work.
bool refused(const util::Result<Bytes>& signature) { return util::kind_of(signature) == util::Kind::MechanismRefused; }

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

util::Result<const pkcs11::KeySession*> TokenSigner::key() {
    if (!key_) {
        key_.emplace(pkcs11::KeySession::open(token_, pin_, cert_));
        pin_ = util::SecureString();  // logged in (or refused) for good: the PIN is no longer needed
    }
    if (!*key_) return util::fail(key_->error());
    return &**key_;
}

template <class Way>
util::Result<Bytes> TokenSigner::sign_one_way(Way way) {
    auto key = this->key();
    if (!key) return util::fail(key.error());
    return way(**key);
}

util::Result<Bytes> TokenSigner::sign(ByteView data) {
    return sign_one_way([&](const pkcs11::KeySession& key) { return key.sign_data(data); });
}

util::Result<Bytes> TokenSigner::sign_digest(ByteView digest) {
    return sign_one_way([&](const pkcs11::KeySession& key) { return key.sign_digest(digest); });
}

util::Result<Bytes> TokenSigner::sign_content(ByteView digest, const ContentSource& source) {
    auto key = this->key();
    if (!key) return util::fail(key.error());
    // Tokens differ in what they allow a key (raw RSA, multi-part signing); a
    // refusal of one way moves on to the next. The last one holds the whole
    // content in memory, so it comes last.
    auto signature = (*key)->sign_digest(digest);
    if (refused(signature)) signature = (*key)->sign_stream(source());
    if (refused(signature)) {
        auto content = read_all(source());
        if (!content) return util::fail(content.error());
        signature = (*key)->sign_data(*content);
    }
    return signature;
}

}  // namespace signing
