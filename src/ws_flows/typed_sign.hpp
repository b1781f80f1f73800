#pragma once
// The replies of approved typed requests (simple, structured, encryptupload,
// raw): which bytes the token signs for each kind and the reply built around
// the signature. Every text signed or sent is util::write_compact's form.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "pkcs11/cert_info.hpp"
#include "pkcs11/types.hpp"
#include "util/encoding.hpp"
#include "util/result.hpp"
#include "util/secure_buffer.hpp"
#include "ws_flows/bridge.hpp"

namespace ws_server {

// The type identifiers of the four typed kinds, as pages send them in "type".
inline constexpr std::string_view kSimpleTypeId = "e457cb50ed64bde0";
inline constexpr std::string_view kStructuredTypeId = "055a3cb74cc69e86";
inline constexpr std::string_view kEncryptUploadTypeId = "bb4702f31917793f";
inline constexpr std::string_view kRawTypeId = "9c3e5a81f7b24d60";

// The token's SHA-256-with-RSA signature of `data`, made by ops::sign_bytes
// with the bridge's services on a worker (one login, through the token's
// login turn; the signature checked against the certificate). A job that did
// not complete gives the pool's failure text. Every page signature is made here.
boost::asio::awaitable<util::Result<util::Bytes>> sign_with_token(Bridge& bridge, const pkcs11::TokenInfo& token,
                                                                  const pkcs11::CertInfo& cert,
                                                                  const util::SecureString& pin,
                                                                  std::span<const std::uint8_t> data);

// The reply text of an approved typed request, or the failure text.
boost::asio::awaitable<util::Result<std::string>> sign_request(Bridge& bridge, const TypedWork& work,
                                                               const Approve& approval);

// The signed text of the structured kind: {"data","keyID","sn","timeStamp"}.
std::string structured_text(std::string_view data_text, const pkcs11::CertInfo& cert, std::uint64_t time_stamp);
// The signed (and encrypted) text of the encryptupload kind: the same with
// "certificate" first.
std::string encryptupload_text(std::string_view data_text, const pkcs11::CertInfo& cert, std::uint64_t time_stamp);

}  // namespace ws_server
