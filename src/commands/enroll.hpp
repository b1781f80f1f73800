#pragma once
// Certificate enrollment: a key pair generated on the token, its request sent
// to the certification authority's enrollment endpoint over HTTPS with the
// installation's client identity, and the issued certificate stored on the
// token beside its key. A failure after the key pair exists removes the key
// objects again.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/install_settings.hpp"
#include "pkcs11/types.hpp"
#include "util/encoding.hpp"
#include "util/http.hpp"
#include "util/result.hpp"
#include "util/secure_buffer.hpp"

namespace commands {

// Limits of the exchange with the CA and of the clean-up's wait for the
// token lock (tests shorten them).
struct EnrollmentLimits {
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds total_timeout{120'000};
    std::uint64_t max_response = 1 << 20;
    std::chrono::milliseconds cleanup_lock_wait{20'000};
};

// What the installation fixes for every enrollment.
struct EnrollmentSettings {
    std::string url;      // the enrollment endpoint, used as it is
    std::string ca_name;  // sent as certificate_authority_name
    std::filesystem::path client_p12;
    util::SecureString client_p12_password;
    // Trust anchors for the endpoint in place of the system store (tests,
    // private installations); empty: the system store.
    std::filesystem::path server_ca_file;
    EnrollmentLimits limits;
};

EnrollmentSettings enrollment_settings(const config::InstallSettings& installed);

// What the installation names for an enrollment, without its values:
// {"endpoint": bool, "client_identity": bool}. The page says what is missing
// before a key pair is made.
nlohmann::ordered_json enrollment_setup(const EnrollmentSettings& settings);

struct EnrollmentRequest {
    pkcs11::TokenInfo token;
    util::SecureString pin;
    std::string username;  // the CA's end entity; also the request's CN and the keys' label
    util::SecureString password;  // the end entity's enrollment password
};

// Blocking: runs on the worker pool. Answers the issued certificate's CertInfo
// (JSON, keys in declared order) or the failed step's text. A failure after
// the key generation first removes the new key objects and says so in one
// "[enroll] ..." line on standard error. The PIN and the password are wiped
// when the request is dropped.
util::Result<nlohmann::ordered_json> create_certificate(EnrollmentRequest request,
                                                        const EnrollmentSettings& settings);

}  // namespace commands
