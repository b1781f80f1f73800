/*
 * Turns one approved typed request into the JSON text sent back to the page. The type id picks a
 * branch of sign_request, which settles the exact bytes, has sign_with_token sign them on a worker
 * and builds the reply around the signature. Two kinds sign what the request carries, as text or
 * decoded; the other two first wrap it with certificate details and a time stamp. A wrapped text
 * is built once and the same string is signed and then returned or encrypted, because a second
 * build could carry a later time and no longer match the signature.
 */
#include "ws_flows/typed_sign.hpp"

#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "ops/sign.hpp"
#include "util/json_compact.hpp"
#include "ws_codec/envelope.hpp"
#include "ws_codec/request_readers.hpp"

namespace ws_server {

using boost::asio::awaitable;
using nlohmann::json;

namespace {

// Seconds since the epoch, 0 before it; read once per signed text.
std::uint64_t unix_now() {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    // A clock set before 1970 gives a negative count, and the cast alone would turn -1 into
    // 18446744073709551615.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

json signed_fields(std::string_view data_text, const pkcs11::CertInfo& cert, std::uint64_t time_stamp) {
    return json{{"data", std::string(data_text)},
                {"keyID", util::base64_encode(cert.key_id)},
                {"sn", cert.serial_number},
                {"timeStamp", std::to_string(time_stamp)}};
}

std::string certificate_reply(const std::string& certificate, const util::Bytes& signature) {
    return util::write_compact(
        json{{"certificate", certificate}, {"signature", util::base64_encode(signature)}, {"status", "success"}});
}

}  // namespace

std::string structured_text(std::string_view data_text, const pkcs11::CertInfo& cert, std::uint64_t time_stamp) {
    return util::write_compact(signed_fields(data_text, cert, time_stamp));
}

std::string encryptupload_text(std::string_view data_text, const pkcs11::CertInfo& cert, std::uint64_t time_stamp) {
    auto fields = signed_fields(data_text, cert, time_stamp);
    // Added last but written first: a default json object keeps its keys sorted, giving
    // certificate, data, keyID, sn, timeStamp.
    fields["certificate"] = util::base64_encode(cert.raw_der);
    return util::write_compact(fields);
}

// The job owns a copy of `data`, so the worker does not read through the caller's span. The
// services are captured by reference, so the bridge must outlive the job.
awaitable<util::Result<util::Bytes>> sign_with_token(Bridge& bridge, const pkcs11::TokenInfo& token,
                                                     const pkcs11::CertInfo& cert, const util::SecureString& pin,
                                                     std::span<const std::uint8_t> data) {
    // The dispatcher has checked revocation already.
    auto job = [&services = bridge.services, key = ops::SigningKey{token, cert, pin, false},
                bytes = util::Bytes(data.begin(), data.end())] { return ops::sign_bytes(services, key, bytes); };
    co_return co_await bridge.runtime.blocking(std::move(job));
}

// Both `work` and `approval` are held by reference across the suspensions, so the caller must keep
// them alive until the coroutine finishes.
awaitable<util::Result<std::string>> sign_request(Bridge& bridge, const TypedWork& work, const Approve& approval) {
    const std::string certificate = util::base64_encode(approval.cert.raw_der);
    const auto& type = work.type_id;
    if (type == kSimpleTypeId) {
        auto signature =
            co_await sign_with_token(bridge, approval.token, approval.cert, approval.pin, util::as_bytes(work.data_text));
        if (!signature) co_return util::fail(signature.error());
        co_return certificate_reply(certificate, *signature);
    }
    if (type == kStructuredTypeId) {
        const std::string text = structured_text(work.data_text, approval.cert, unix_now());
        auto signature =
            co_await sign_with_token(bridge, approval.token, approval.cert, approval.pin, util::as_bytes(text));
        if (!signature) co_return util::fail(signature.error());
        // The page cannot know the time stamp chosen here, so the signed text goes back with the
        // signature that covers it.
        co_return util::write_compact(json{{"certificate", certificate},
                                           {"signature", util::base64_encode(*signature)},
                                           {"status", "success"},
                                           {"tobesigned", text}});
    }
    if (type == kEncryptUploadTypeId) {
        if (!work.recipient_cert) co_return util::fail(missing_recipient_cert_error());
        // Decoded before the token is asked for anything.
        auto recipient = util::base64_decode(*work.recipient_cert);
        if (!recipient) co_return util::fail(bad_cert_error(recipient.error()));
        const std::string text = encryptupload_text(work.data_text, approval.cert, unix_now());
        auto signature =
            co_await sign_with_token(bridge, approval.token, approval.cert, approval.pin, util::as_bytes(text));
        if (!signature) co_return util::fail(signature.error());
        auto cipher = aes128_cbc_encrypt(util::as_bytes(text));
        // IV first, then key: with AES-128 that is bytes 0 to 15 and 16 to 31, and the receiver
        // has to split them the same way.
        util::Bytes iv_and_key(cipher.iv.begin(), cipher.iv.end());
        iv_and_key.insert(iv_and_key.end(), cipher.key.begin(), cipher.key.end());
        auto meta = rsa_encrypt_with_cert(iv_and_key, *recipient);
        // Both copies of the key are wiped before `meta` is tested, so the failure return leaves
        // none behind either. OPENSSL_cleanse is used because a plain memset of a buffer no longer
        // read may be optimised away.
        OPENSSL_cleanse(iv_and_key.data(), iv_and_key.size());
        OPENSSL_cleanse(cipher.key.data(), cipher.key.size());
        if (!meta) co_return util::fail(meta.error());
        co_return util::write_compact(json{{"cipher", util::base64_encode(cipher.ciphertext)},
                                           {"meta", util::base64_encode(*meta)},
                                           {"signature", util::base64_encode(*signature)},
                                           {"status", "success"}});
    }
    if (type == kRawTypeId) {
        auto payload = decode_raw_payload(work.data_text);
        if (!payload) co_return util::fail(payload.error());
        // The signature covers the decoded bytes, not the text they arrived in.
        auto signature = co_await sign_with_token(bridge, approval.token, approval.cert, approval.pin, *payload);
        if (!signature) co_return util::fail(signature.error());
        co_return certificate_reply(certificate, *signature);
    }
    co_return util::fail("unknown type");
}

}  // namespace ws_server
