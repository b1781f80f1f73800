/*
 * Steers copies of a fake driver purely through files. Settings held in a map are written whole to
 * a control file that the library rereads on every call, and the library's log is read back to
 * learn what was called. A separate helper prepares a folder linking to SoftHSM's module.
 */
#include "driver_peers.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "test_support.hpp"
#include "util/files.hpp"

namespace kktest {

fs::path fake_driver_library() { return KK_FAKE_PKCS11_LIBRARY; }
fs::path not_a_driver_library() { return KK_NOT_PKCS11_LIBRARY; }

FakeDriver::FakeDriver(fs::path path) : path_(std::move(path)), release_file_(path_.string() + ".release") {
    fs::create_directories(path_.parent_path());
    // Unless FAKE_PKCS11_CONF is set, the library derives its control file from its own path, so
    // each copy is steered separately.
    fs::copy_file(fake_driver_library(), path_, fs::copy_options::overwrite_existing);
    settings_["calls"] = path_.string() + ".calls";
    write();
    allow_driver(path_);
}

void FakeDriver::set(const std::string& key, const std::string& value) {
    if (value.empty())
        settings_.erase(key);
    else
        settings_[key] = value;
    write();
}

void FakeDriver::hang(const std::string& function) {
    // A file left by an earlier release() would let the call through at once.
    fs::remove(release_file_);
    set("hang." + function, release_file_.string());
}

// The hang setting stays, so later calls also pass until hang() removes the file.
void FakeDriver::release() { write_file(release_file_, "go"); }

std::vector<std::string> FakeDriver::calls() const {
    std::vector<std::string> names;
    // A log not yet created yields no names.
    std::ifstream in(settings_.at("calls"));
    for (std::string line; std::getline(in, line);) names.push_back(line);
    return names;
}

int FakeDriver::count(const std::string& function) const {
    auto names = calls();
    // Matches whole names: "Sign" does not count "SignInit".
    return static_cast<int>(std::count(names.begin(), names.end(), function));
}

// Written whole under a temporary name and renamed, so the driver never reads
// half a file.
void FakeDriver::write() const {
    std::string text;
    for (const auto& [key, value] : settings_) text += key + " = " + value + "\n";
    fs::path temp = path_.string() + ".conf.tmp";
    write_file(temp, text);
    fs::rename(temp, path_.string() + ".conf");
}

fs::path softhsm_driver_folder() {
    fs::path folder = util::executable_dir().value() / "pkcs11-drivers";
    fs::path link = folder / "libsofthsm2.so";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!fs::exists(link)) {
        // The process ID keeps racing processes off each other's temporary link; rename then
        // replaces the final name in one step.
        fs::path temp = folder / (".libsofthsm2.so." + std::to_string(::getpid()));
        fs::create_symlink(SoftHsm::kModule, temp, ec);
        fs::rename(temp, link, ec);
        fs::remove(temp, ec);
    }
    return folder;
}

}  // namespace kktest
