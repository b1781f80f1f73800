#pragma once
// The signing strategy: whatever holds the private key (a token in production,
// a key file in tests and benchmarks) behind one small interface, so the CMS
// code never knows where the signature came from.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "util/encoding.hpp"
#include "util/result.hpp"

namespace signing {

using util::Bytes;
using ByteView = std::span<const std::uint8_t>;

// Fills the buffer it is given and answers how many bytes it put there (0 at
// the end), or an error text that ends the signing.
using ChunkReader = std::function<util::Result<std::size_t>(std::span<std::uint8_t>)>;

// Gives a fresh reader of the content from its start each time it is called.
using ContentSource = std::function<ChunkReader()>;

class Signer {
public:
    virtual ~Signer() = default;

    // DER of the certificate that belongs to the signing key.
    virtual ByteView certificate() const = 0;

    // SHA-256 with RSA, PKCS#1 v1.5, over `data` (the signer hashes).
    virtual util::Result<Bytes> sign(ByteView data) = 0;

    // The very same signature bytes for data whose SHA-256 is `digest`
    // (PKCS#1 v1.5 is deterministic), so a large file can be hashed here by
    // streaming instead of being handed over whole.
    virtual util::Result<Bytes> sign_digest(ByteView digest) = 0;

    // The signature over content whose SHA-256 is `digest`. By default the
    // digest is signed; a signer that may have to hash for itself reads the
    // content from `source` instead, as often as it needs.
    virtual util::Result<Bytes> sign_content(ByteView digest, const ContentSource& source);
};

}  // namespace signing
