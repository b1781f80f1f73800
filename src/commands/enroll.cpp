#include "commands/enroll.hpp"

#include <openssl/crypto.h>

#include <cstdio>
#include <exception>
#include <memory>

#include "pkcs11/cert_info.hpp"
#include "pkcs11/cert_write.hpp"
#include "pkcs11/keygen.hpp"
#include "pkcs11/text.hpp"
#include "util/files.hpp"
#include "util/page_texts.hpp"
#include "util/json.hpp"
#include "util/json_compact.hpp"
#include "ws_flows/enroll_socket.hpp"

namespace commands {
namespace {

using util::fail;

// A CA's answer can be up to 1 MiB; error texts quote only its start.
constexpr std::size_t kQuoteLimit = 512;

std::string cut_for_error(std::string_view text) {
    if (text.size() <= kQuoteLimit) return std::string(text);
    std::size_t end = kQuoteLimit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;  // whole characters
    return std::string(text.substr(0, end)) + "… (" + std::to_string(text.size()) + " bytes)";
}

// Bytes that held a secret, overwritten when they go.
struct Wiped {
    util::Bytes& bytes;
    ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

void append(util::Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// The enrollment request, compact, keys in ascending order.
util::Bytes request_body(const EnrollmentSettings& settings, const EnrollmentRequest& request,
                         const std::string& csr_pem) {
    util::Bytes body;
    const std::size_t values =
        settings.ca_name.size() + csr_pem.size() + request.password.size() + request.username.size();
    // Every byte escaped at worst: the escaper then never reallocates, so no
    // copy of the password is left behind outside the wiped body.
    body.reserve(128 + 6 * values);
    append(body, R"({"certificate_authority_name":)");
    util::append_json_string(body, settings.ca_name);
    append(body, R"(,"certificate_request":)");
    util::append_json_string(body, csr_pem);
    append(body, R"(,"include_chain":true,"password":)");
    util::append_json_string(body, request.password.view());
    append(body, R"(,"username":)");
    util::append_json_string(body, request.username);
    append(body, "}");
    return body;
}

util::Result<std::shared_ptr<const util::http::ClientIdentity>> client_identity(const EnrollmentSettings& settings) {
    if (settings.client_p12.empty()) return fail(util::Error("the installation names no PKCS#12 bundle").context(util::page_texts::kClientCert));
    auto bundle = util::read_file(settings.client_p12);
    if (!bundle) return fail(bundle.error().context(util::page_texts::kClientCert));
    auto identity = util::http::ClientIdentity::from_pkcs12(*bundle, settings.client_p12_password);
    if (!identity) return fail(identity.error().context(util::page_texts::kClientCert));
    return std::make_shared<const util::http::ClientIdentity>(std::move(*identity));
}

// The CA's answer to the request: the issued certificate's DER.
util::Result<util::Bytes> enroll_with_ca(const EnrollmentSettings& settings, const EnrollmentRequest& request,
                                         const std::string& csr_pem) {
    auto identity = client_identity(settings);
    if (!identity) return fail(identity.error());

    util::http::Options options;
    options.protocols = util::http::Protocols::kHttpsOnly;
    options.max_redirects = 0;  // the request carries the password: it goes to the endpoint only
    options.connect_timeout = settings.limits.connect_timeout;
    options.total_timeout = settings.limits.total_timeout;
    options.max_body = settings.limits.max_response;
    options.ca_file = settings.server_ca_file;
    options.client_identity = std::move(*identity);

    util::http::Request http{.url = settings.url, .post = true};
    http.body = request_body(settings, request, csr_pem);
    Wiped wipe_body{http.body};
    http.headers = {"Content-Type: application/json"};
    auto response = util::http::fetch(http, options);
    // A failure while the answer is read is the client's text alone; before
    // any answer, the request failed.
    if (!response)
        return response.error().kind() == util::Kind::AnswerIncomplete ? fail(response.error())
                                                                       : fail(response.error().context("EJBCA request"));

    const std::string body = pkcs11::utf8_lossy(
        {reinterpret_cast<const char*>(response->body.data()), response->body.size()});
    if (response->status < 200 || response->status > 299)
        return fail("EJBCA " + std::to_string(response->status) + ": " + cut_for_error(body));
    auto document = util::json::parse(body);
    if (!document)
        return fail(util::Kind::Parse,
                    "bad EJBCA response: " + cut_for_error(document.error()) + " — " + cut_for_error(body));
    const auto certificate = document->is_object() ? document->find("certificate") : document->end();
    if (certificate == document->end() || !certificate->is_string())
        return fail("EJBCA response has no certificate");
    return ws_server::decode_certificate(certificate->get_ref<const std::string&>());
}

// Every step after the key generation; a failure names its step. The whole
// enrollment is one worker job, so a throw is caught here: it must end in the
// clean-up like any other failed step, not skip it.
util::Result<pkcs11::CertInfo> enroll_and_store(const EnrollmentSettings& settings, const EnrollmentRequest& request,
                                                 const pkcs11::KeyPairRequest& keys) {
    try {
        auto der = enroll_with_ca(settings, request, keys.csr_pem);
        if (!der) return fail(der.error());
        if (auto written = pkcs11::write_certificate(request.token, request.pin, keys.key_id, *der); !written)
            return fail(written.error());
        return pkcs11::cert_info_from_der(request.token.slot_id, std::move(*der), keys.key_id);
    } catch (const std::exception& e) {
        return fail(std::string("enrollment failed: ") + e.what());
    }
}

void print_line(const std::string& line) {
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
}

// After a failed step: the new key objects go, and one line says how that went.
void remove_new_keys(const EnrollmentRequest& request, const util::Bytes& key_id, const std::string& failure,
                     std::chrono::milliseconds lock_wait) {
    const std::string head = "[enroll] failed (" + failure + "); ";
    try {
        auto removed = pkcs11::destroy_orphan_keypair(request.token, request.pin, key_id, lock_wait);
        print_line(removed ? head + "removed " + std::to_string(*removed) + " orphan key object(s)"
                           : head + removed.error().context("key cleanup skipped"));
    } catch (const std::exception& e) {
        print_line(head + "key cleanup panicked: " + e.what());
    }
}

}  // namespace

EnrollmentSettings enrollment_settings(const config::InstallSettings& installed) {
    EnrollmentSettings settings;
    settings.url = installed.ca_enroll_url;
    settings.ca_name = installed.ca_name;
    settings.client_p12 = installed.client_p12_path;
    settings.client_p12_password = installed.client_p12_password;
    return settings;
}

nlohmann::ordered_json enrollment_setup(const EnrollmentSettings& settings) {
    return {{"endpoint", !settings.url.empty()}, {"client_identity", !settings.client_p12.empty()}};
}

util::Result<nlohmann::ordered_json> create_certificate(EnrollmentRequest request,
                                                        const EnrollmentSettings& settings) {
    auto keys = pkcs11::generate_keypair_and_csr(request.token, request.pin, request.username);
    if (!keys) return fail(keys.error());  // the generation removes what it made itself
    auto issued = enroll_and_store(settings, request, *keys);
    if (!issued) {
        remove_new_keys(request, keys->key_id, issued.error(), settings.limits.cleanup_lock_wait);
        return fail(issued.error());
    }
    return pkcs11::to_json(*issued);
}

}  // namespace commands
