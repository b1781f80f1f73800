#pragma once
// What the signing operations need from the application, handed to them in
// one value: nothing here is read from a global.
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>

#include "config/install_settings.hpp"
#include "revocation/options.hpp"
#include "util/encoding.hpp"
#include "util/result.hpp"

namespace runtime {
class Workers;
}

namespace ops {

struct Services {
    config::InstallSettings settings;
    // The trusted CA list (also the source of signing chains), the CRL cache
    // and the check's limits.
    revocation::CheckOptions revocation;
    // The application data folder; none when no home folder is known.
    std::optional<std::filesystem::path> data_dir;
    // The process's private temporary folder.
    std::filesystem::path temp_dir;
    // Blocking jobs (PDF hashing beside the copy) go here.
    runtime::Workers* workers = nullptr;
    // The time signatures carry; none: the clock at each signing.
    std::optional<std::chrono::system_clock::time_point> signing_time;

    std::span<const util::Bytes> trusted_cas() const { return revocation.trusted_cas; }
};

// The services of an installation: its CA list and CRL cache, its data
// folder, and the process's temp folder (made now when it does not exist).
util::Result<Services> make_services(config::InstallSettings settings, runtime::Workers& workers);

}  // namespace ops
