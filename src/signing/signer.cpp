#include "signing/signer.hpp"

#include "signing/digest.hpp"

namespace signing {

util::Result<Bytes> Signer::sign_stream(const ChunkReader& read) {
    auto digest = sha256_chunks(read);
    if (!digest) return util::fail(digest.error());
    return sign_digest(*digest);
}

}  // namespace signing
