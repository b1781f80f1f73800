#pragma once
// Minisign signatures, verified with libsodium (Ed25519, optionally over the
// BLAKE2b-512 prehash of the file).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace updater::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// Accepts the key line of a minisign public key file ("RW..."), the whole
// two-line file, or the base64 encoding of that file (the installation's form).
util::Result<PublicKey> parse_public_key(std::string_view text);

// Checks `signature` (a .minisig file's text, or its base64 encoding) over
// `data`: the key id must match, the signature must verify, and so must the
// global signature over the trusted comment. Gives the verified trusted comment.
util::Result<std::string> verify(const PublicKey& key, std::span<const std::uint8_t> data, std::string_view signature);

}  // namespace updater::minisign
