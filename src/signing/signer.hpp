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

// What sign_digest answers when the signer can only sign data it hashes itself.
inline constexpr std::string_view kDigestSigningUnsupported = "the token cannot sign a precomputed digest";

class Signer {
public:
    virtual ~Signer() = default;

    // DER of the certificate that belongs to the signing key.
    virtual ByteView certificate() const = 0;

    // SHA-256 with RSA, PKCS#1 v1.5, over `data` (the signer hashes).
    virtual util::Result<Bytes> sign(ByteView data) = 0;

    // The very same signature bytes for data whose SHA-256 is `digest`
    // (PKCS#1 v1.5 is deterministic), so a large file can be hashed here by
    // streaming instead of being handed over whole. May answer
    // kDigestSigningUnsupported; sign_stream is the way round it.
    virtual util::Result<Bytes> sign_digest(ByteView digest) = 0;

    // The same signature again over content read in chunks, hashed by the
    // signer. By default the chunks are hashed here and passed to sign_digest.
    virtual util::Result<Bytes> sign_stream(const ChunkReader& read);
};

}  // namespace signing
