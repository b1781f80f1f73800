/*
 * Signs the digest alone; this default never opens the content source.
 */
#include "signing/signer.hpp"

namespace signing {

util::Result<Bytes> Signer::sign_content(ByteView digest, const ContentSource&) { return sign_digest(digest); }

}  // namespace signing
