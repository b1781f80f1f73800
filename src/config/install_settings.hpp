#pragma once
// The values an installation supplies: read from one settings file at start,
// never compiled in. Secrets (the client PKCS#12 password) never reach a log.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/encoding.hpp"
#include "util/result.hpp"
#include "util/secure_buffer.hpp"

namespace config {

struct InstallSettings {
    // Reverse-domain identifier; names the per-user application data folder.
    std::string identifier = "mn.kavrel.kavrelkey";
    // Serialised page origins admitted by the local WebSocket service; empty admits none.
    std::vector<std::string> allowed_origins;
    // Trusted CA certificates (DER), searched in this order.
    std::vector<util::Bytes> trusted_cas;
    // Certification authority enrollment.
    std::string ca_enroll_url;
    std::string ca_name;
    std::filesystem::path client_p12_path;
    util::SecureString client_p12_password;
    // Announcement feed and updater.
    std::string announcement_feed_url;
    std::string update_endpoint;
    std::string update_pubkey;  // base64 of the two-line minisign public key file
};

// Parses a settings document. Relative file names inside it (CA certificates,
// the PKCS#12 bundle) are taken relative to `base_dir`.
util::Result<InstallSettings> parse_settings(std::string_view json_text,
                                             const std::filesystem::path& base_dir);

// Loads the installation's settings file: $KAVRELKEY_SETTINGS, else
// "kavrelkey-settings.json" beside the executable, else
// /etc/kavrelkey/settings.json. No file at all gives the defaults.
util::Result<InstallSettings> load_settings();

// The settings loaded at start (defaults until set_installed is called). A
// reader keeps the object it got alive for as long as it holds it; a
// replaced one goes when its last reader lets go.
std::shared_ptr<const InstallSettings> installed();
void set_installed(InstallSettings settings);

}  // namespace config
