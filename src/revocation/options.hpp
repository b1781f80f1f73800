#pragma once
// What a revocation check needs from the installation, and its limits. The
// defaults are the product's values; tests shorten the time-outs and move the
// cache folder.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "config/install_settings.hpp"
#include "util/encoding.hpp"

namespace revocation {

struct CheckOptions {
    // Trusted CA certificates (DER) in search order.
    std::vector<util::Bytes> trusted_cas;
    // The "crl" folder of the application data folder; none: no CRL answers.
    std::optional<std::filesystem::path> crl_cache_dir;

    std::chrono::milliseconds ocsp_timeout{10'000};
    std::size_t ocsp_max_body = 1 << 20;
    std::chrono::milliseconds crl_timeout{60'000};
    std::size_t crl_max_body = std::size_t{64} << 20;
    // A cached CRL younger than this (by file modification time) is used
    // without downloading.
    std::chrono::seconds crl_cache_max_age{86'400};
    // Leeway for the responder's and the CRL issuer's clocks: an answer
    // whose nextUpdate passed less than this long ago still counts.
    std::chrono::seconds clock_skew{300};
    // The time the checks judge by; the system clock when unset.
    std::optional<std::chrono::system_clock::time_point> now;

    std::chrono::system_clock::time_point current_time() const {
        return now.value_or(std::chrono::system_clock::now());
    }
};

// The installation's trusted CA list and the cache folder under its
// application data folder (none when that folder cannot be determined).
CheckOptions check_options(const config::InstallSettings& settings);

}  // namespace revocation
