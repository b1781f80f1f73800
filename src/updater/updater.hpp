#pragma once
// Self-update: asks the configured HTTPS endpoint for the latest release,
// downloads the package for this target (https only, redirects included) and replaces the program file with
// it, but only once its minisign signature verifies against the configured
// public key.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "updater/release.hpp"
#include "util/encoding.hpp"
#include "util/page_texts.hpp"
#include "util/result.hpp"
#include "util/version.hpp"

namespace updater {

// The texts of its refusals are among those pages explain (util/page_texts).
inline constexpr const char* kInsecureEndpoint = util::page_texts::kUpdateInsecureEndpoint;

struct Config {
    std::vector<std::string> endpoints;  // the update manifest's address(es)
    std::string pubkey;                  // minisign public key (installation form)
    std::string current_version{util::kVersion};
    std::string target = "linux-x86_64";  // "<os>-<arch>"
    std::string bundle_type = "appimage";
    // Extra trust anchors (PEM) for the TLS peer; empty uses the system store.
    std::filesystem::path ca_file;
    std::chrono::seconds timeout{60};
    // Larger release documents and packages are refused from their size,
    // before they are held in memory.
    std::uint64_t max_document = std::uint64_t{1} << 20;
    std::uint64_t max_package = std::uint64_t{300} << 20;
};

// The beginnings of a failed check's and a failed download's texts.
inline constexpr const char* kCheckFailed = util::page_texts::kUpdateCheckFailed;
inline constexpr const char* kDownloadFailed = util::page_texts::kUpdateDownloadFailed;

inline constexpr const char* kSignedForAnotherRelease = util::page_texts::kUpdateSignedForAnotherRelease;

// A verified signature's trusted comment must name the offered package's file
// ("file:<name>", the last part of its URL) and version ("version:<x.y.z>"),
// and that signed version must be newer than ours.
util::Status check_signed_release(std::string_view trusted_comment, const Release& release, const Config& config);

// Fills "{{current_version}}", "{{target}}", "{{arch}}" and "{{bundle_type}}".
std::string expand_endpoint(std::string endpoint, const Config& config);

// The newer release, or none (HTTP 204, or a version not above ours).
util::Result<std::optional<Release>> check(const Config& config);

// Told the bytes received so far as the package arrives, and its announced
// size when the server gave one; on the downloading thread.
using Progress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// A downloaded package whose signature has verified; only download() makes one.
class VerifiedPackage {
public:
    const util::Bytes& bytes() const { return bytes_; }

private:
    friend util::Result<VerifiedPackage> download(const Release&, const Config&, const Progress&);
    explicit VerifiedPackage(util::Bytes bytes) : bytes_(std::move(bytes)) {}
    util::Bytes bytes_;
};

// Downloads the release's package and verifies its signature.
util::Result<VerifiedPackage> download(const Release& release, const Config& config, const Progress& progress = {});

// Replaces `destination` (default: the running program) with the package,
// all or nothing, as an executable file.
util::Status install(const VerifiedPackage& package, std::optional<std::filesystem::path> destination = {});

util::Status download_and_install(const Release& release, const Config& config,
                                  std::optional<std::filesystem::path> destination = {});

}  // namespace updater
