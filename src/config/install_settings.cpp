/*
 * Turns a JSON settings document into an InstallSettings and keeps the one the process currently
 * uses. load_settings picks a file and hands its text and folder to parse_settings, which lays the
 * keys it finds over the built-in defaults, checks the identifier and reads in the certificates;
 * the first failure ends the parse with an error and no partial result. Loading does not publish
 * anything: the result takes effect once it is passed to set_installed, which swaps the shared
 * pointer that installed hands out.
 */
#include "config/install_settings.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "util/files.hpp"
#include "util/json.hpp"

namespace config {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

fs::path resolve(const fs::path& base, const std::string& name) {
    fs::path p(name);
    return p.is_absolute() ? p : base / p;
}

// Every certificate in a PEM file, in file order, as DER.
util::Result<std::vector<util::Bytes>> read_pem_certificates(const fs::path& path) {
    auto text = util::read_text_file(path);
    if (!text) return util::fail(text.error().context("trusted CA"));
    // The memory BIO reads straight from the buffer of `text` without copying it, so `text` has to
    // stay alive and unchanged until the loop is done.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())),
                                                  BIO_free);
    std::vector<util::Bytes> certs;
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        // A null pointer makes i2d_X509 allocate the output itself, which is why the bytes are
        // copied into `certs` and then released with OPENSSL_free.
        unsigned char* der = nullptr;
        int len = i2d_X509(x, &der);
        X509_free(x);
        if (len <= 0) return util::fail("trusted CA: cannot encode certificate in " + path.string());
        certs.emplace_back(der, der + len);
        OPENSSL_free(der);
    }
    if (certs.empty()) return util::fail("trusted CA: no certificate in " + path.string());
    return certs;
}

// An absent key and an explicit null both leave `out` as it was, so the defaults of
// InstallSettings survive. A wrong type is an error: a plain string for "allowed_origins" fails,
// since a list is expected.
template <class T>
util::Status read_optional(const json& doc, const char* key, T& out) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return {};
    try {
        out = it->get<T>();
    } catch (const json::exception&) {
        return util::fail(std::string("settings: \"") + key + "\" has the wrong type");
    }
    return {};
}

std::mutex g_mutex;
std::shared_ptr<const InstallSettings> g_installed = std::make_shared<InstallSettings>();

}  // namespace

util::Result<InstallSettings> parse_settings(std::string_view json_text, const fs::path& base_dir) {
    auto parsed = util::json::parse_checked(json_text);
    // Duplicate keys keep the parser's own message; other syntax errors and non-object documents
    // share the general one below.
    if (!parsed && parsed.error().kind == util::json::ParseError::Kind::kDuplicateKey)
        return util::fail(util::Kind::Parse, "settings: " + parsed.error().text);
    if (!parsed || !parsed->is_object()) return util::fail("settings: not a JSON object");
    const json& doc = *parsed;

    InstallSettings s;
    std::vector<std::string> ca_files;
    std::string p12, password;
    // The whole list is evaluated before the loop starts, so every key is read, and the first
    // failure in list order is the one reported.
    for (auto status : {read_optional(doc, "identifier", s.identifier),
                        read_optional(doc, "allowed_origins", s.allowed_origins),
                        read_optional(doc, "trusted_ca_files", ca_files),
                        read_optional(doc, "ca_enroll_url", s.ca_enroll_url),
                        read_optional(doc, "ca_name", s.ca_name),
                        read_optional(doc, "client_p12", p12),
                        read_optional(doc, "client_p12_password", password),
                        read_optional(doc, "announcement_feed_url", s.announcement_feed_url),
                        read_optional(doc, "update_endpoint", s.update_endpoint),
                        read_optional(doc, "update_pubkey", s.update_pubkey)}) {
        if (!status) return util::fail(status.error());
    }
    // Checked after the reads, so an absent key passes with the default name while an explicit ""
    // is refused.
    if (s.identifier.empty() || s.identifier.find('/') != std::string::npos || s.identifier == "." ||
        s.identifier == "..")
        return util::fail("settings: \"identifier\" must be a plain folder name");
    // Certificates are appended file by file in the order listed, which sets the search order of
    // trusted_cas.
    for (const auto& f : ca_files) {
        auto certs = read_pem_certificates(resolve(base_dir, f));
        if (!certs) return util::fail(certs.error());
        for (auto& c : *certs) s.trusted_cas.push_back(std::move(c));
    }
    if (!p12.empty()) s.client_p12_path = resolve(base_dir, p12);
    s.client_p12_password = util::SecureString(password);
    std::fill(password.begin(), password.end(), '\0');
    return s;
}

util::Result<InstallSettings> load_settings() {
    std::vector<fs::path> candidates;
    if (const char* env = std::getenv("KAVRELKEY_SETTINGS"); env && *env) {
        candidates.emplace_back(env);
    } else {
        if (auto dir = util::executable_dir()) candidates.push_back(*dir / "kavrelkey-settings.json");
        candidates.emplace_back("/etc/kavrelkey/settings.json");
    }
    // The first candidate that exists decides: if it is unreadable or malformed, loading fails
    // instead of moving on to the next.
    for (const auto& path : candidates) {
        std::error_code ec;
        if (!fs::exists(path, ec)) continue;
        auto text = util::read_text_file(path);
        if (!text) return util::fail(text.error().context("settings"));
        return parse_settings(*text, path.parent_path());
    }
    if (std::getenv("KAVRELKEY_SETTINGS")) return util::fail("settings: " + candidates[0].string() + " not found");
    return InstallSettings{};
}

std::shared_ptr<const InstallSettings> installed() {
    std::lock_guard lock(g_mutex);
    return g_installed;
}

void set_installed(InstallSettings settings) {
    // Built before the lock is taken, so readers wait only for the pointer swap.
    auto next = std::make_shared<const InstallSettings>(std::move(settings));
    std::lock_guard lock(g_mutex);
    g_installed = std::move(next);
}

}  // namespace config
