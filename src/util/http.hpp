#pragma once
// The one HTTP(S) client, on libcurl. One blocking request per call (run it
// on a worker thread). Every request has time-outs, a body cap and a protocol
// allow-list that also binds redirects; TLS peers are always verified.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/encoding.hpp"
#include "util/result.hpp"
#include "util/secure_buffer.hpp"

namespace util::http {

// A TLS client certificate and its private key, read from a PKCS#12 bundle and
// kept in memory only, as PEM: the certificate first, then the CA certificates
// the bundle carries. The key's bytes are wiped when the identity is dropped.
class ClientIdentity {
public:
    // Bundles made with older algorithms (RC2, 3DES) open too. Errors:
    // "PKCS#12: {reason}"; the password never appears in one.
    static Result<ClientIdentity> from_pkcs12(std::span<const std::uint8_t> der, const SecureString& password);

    const std::string& certificate_pem() const { return certificate_pem_; }
    const SecureString& key_pem() const { return key_pem_; }

private:
    std::string certificate_pem_;
    SecureString key_pem_;
};

enum class Protocols { kHttpOrHttps, kHttpsOnly };

struct Options {
    Protocols protocols = Protocols::kHttpOrHttps;  // for the first URL and every redirect
    long max_redirects = 10;                        // 0: redirects are not followed
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{60'000};  // the whole exchange
    // The transfer fails when fewer than low_speed_bytes per second arrive
    // for low_speed_time; off when either is zero.
    long low_speed_bytes = 0;
    std::chrono::seconds low_speed_time{0};
    // Larger bodies are refused, from Content-Length when the server sends
    // one, else once the running count passes it; nothing beyond is kept.
    std::uint64_t max_body = 1 << 20;
    // Trust anchors (PEM) in place of the system store, for tests and private
    // installations. Verification itself is never turned off.
    std::filesystem::path ca_file;
    // Presented when the server asks for a client certificate.
    std::shared_ptr<const ClientIdentity> client_identity;
    // Told after each piece of the body: the bytes received so far and the
    // answer's announced length, if it gave one.
    std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> progress;
};

// One part of a multipart/form-data body: a text field, or (when `file` is
// set) a file's content streamed from disk under `file_name`. In the file
// name the quotation mark, CR and LF go out percent-encoded, so a name can
// neither end its header nor add one.
struct FormPart {
    std::string name;
    std::string value;
    std::filesystem::path file;
    std::string file_name;
    std::string content_type;
};

struct Request {
    std::string url;
    bool post = false;
    Bytes body;                        // sent when post and no upload source
    std::vector<std::string> headers;  // "Name: value"
    // Streams a large POST body: fills the buffer, returns the bytes written
    // (0 at the end). upload_size is sent as Content-Length when known.
    std::function<std::size_t(std::span<std::uint8_t>)> upload;
    std::optional<std::uint64_t> upload_size;
    // When not empty and post: the body is this form (random boundary).
    std::vector<FormPart> form;
};

struct Response {
    long status = 0;
    Bytes body;
};

// The status and the body (whatever the status). Errors: "http: {reason}",
// where a body over the cap gives "http: the answer is larger than {N} bytes".
// A failure after the answer's status line has arrived (broken off, stalled,
// over the cap) has kind AnswerIncomplete; before it, Network or Timeout.
Result<Response> fetch(const Request& request, const Options& options);

// Streams the body to `sink` chunk by chunk (a false return aborts with
// "http: the receiver stopped"); returns the status.
using Sink = std::function<bool(std::span<const std::uint8_t>)>;
Result<long> fetch_to(const Request& request, const Options& options, const Sink& sink);

// "KavrelKey/{version}", sent with every request.
std::string user_agent();

}  // namespace util::http
