/*
 * Reads minisign keys and signatures and checks data against them with libsodium. Plain and base64
 * inputs are first brought to the same text, then cut into lines whose positions the format fixes.
 * verify needs a key from parse_public_key and makes two checks in order: the signature over the
 * data, then the global signature over that signature and the trusted comment. The comment is
 * returned only after both pass.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <string>
#include <vector>

#include "util/encoding.hpp"

namespace updater::minisign {

namespace {

// The views point into `text`, which must outlive them. A final line break adds no empty line:
// "a\r\nb\n" gives "a" and "b", and empty text gives no lines.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\r' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The text of a minisign file given either as is or base64-encoded.
util::Result<std::string> file_text(std::string_view input) {
    input = trim(input);
    // Base64 has no space or colon, so this prefix cannot be the start of an encoded file.
    if (input.starts_with(kUntrusted)) return std::string(input);
    auto decoded = util::base64_decode(input);
    if (!decoded) return util::fail(decoded.error());
    return std::string(decoded->begin(), decoded->end());
}

bool ensure_sodium() {
    // The static makes this run once, even with several threads. sodium_init gives 1 when the
    // library was already set up, hence >= 0 and not == 0.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

util::Result<PublicKey> parse_public_key(std::string_view text) {
    text = trim(text);
    std::string key_line(text);
    // A bare key starts with the bytes 'E' 'd' (0x45 0x64), which base64 turns into "RW". An
    // encoded whole file starts with "dW50", from "unt", so the two forms cannot be confused.
    if (!text.starts_with("RW")) {
        auto file = file_text(text);
        if (!file) return util::fail(file.error().context("invalid update public key"));
        auto lines = lines_of(*file);
        if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
            return util::fail("invalid update public key: not a minisign public key");
        key_line = std::string(trim(lines[1]));
    }
    auto raw = util::base64_decode(key_line);
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key; the fixed offsets
    // below depend on this size.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return util::fail("invalid update public key: not a minisign Ed25519 key");
    PublicKey key;
    std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
    std::copy(raw->begin() + 10, raw->end(), key.key.begin());
    return key;
}

util::Result<std::string> verify(const PublicKey& key, std::span<const std::uint8_t> data, std::string_view signature) {
    if (!ensure_sodium()) return util::fail("signature check: libsodium unavailable");
    auto file = file_text(signature);
    if (!file) return util::fail(file.error().context("invalid signature"));
    auto lines = lines_of(*file);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return util::fail("invalid signature: not a minisign signature");
    auto sig = util::base64_decode(trim(lines[1]));
    auto global = util::base64_decode(trim(lines[3]));
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. The sizes are
    // settled here because the code below reads at offsets 0, 2 and 10 without further checks.
    if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
        return util::fail("invalid signature: malformed minisign signature");

    if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2))
        return util::fail("signature check: the update was signed with another key");
    const std::uint8_t* sig_bytes = sig->data() + 10;

    bool prehashed;
    if ((*sig)[0] == 'E' && (*sig)[1] == 'D') prehashed = true;
    else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') prehashed = false;
    else return util::fail("invalid signature: unknown minisign algorithm");

    int rc;
    if (prehashed) {
        // With "ED" the signature covers the 64-byte digest, not the data, so the digest length
        // must be the maximum. The null pointer and 0 select hashing without a key.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
        rc = crypto_sign_verify_detached(sig_bytes, digest.data(), digest.size(), key.key.data());
    } else {
        rc = crypto_sign_verify_detached(sig_bytes, data.data(), data.size(), key.key.data());
    }
    if (rc != 0) return util::fail("signature check: the update's signature does not verify");

    // The trusted comment is signed together with the signature itself.
    std::string_view comment = lines[2].substr(kTrusted.size());
    // The signed message is the 64 raw signature bytes followed by the comment without its prefix
    // or line end. For "timestamp:1" that makes 64 + 11 = 75 bytes; one byte more or less and the
    // check fails.
    std::vector<std::uint8_t> signed_comment(sig_bytes, sig_bytes + crypto_sign_BYTES);
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key.key.data()) != 0)
        return util::fail("signature check: the trusted comment's signature does not verify");
    return std::string(comment);
}

}  // namespace updater::minisign
