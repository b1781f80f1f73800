#pragma once
// The peers of the update tests: a minisign key pair made by the minisign
// tool, and the loopback HTTPS double of the update server (update_server.py).
#include <filesystem>
#include <string>
#include <vector>

#include "https_double.hpp"
#include "test_support.hpp"
#include "util/encoding.hpp"

namespace kktest {

namespace fs = std::filesystem;

inline const std::string kUpdateServerScript = std::string(KK_SOURCE_DIR) + "/tests/updater/update_server.py";

inline std::string b64(const std::string& text) { return util::base64_encode(util::as_bytes(text)); }

// What the release signer puts in the trusted comment of the published package.
inline const std::string kReleaseComment = "timestamp:1764547200 file:kavrelkey-3.1.0.AppImage version:3.1.0";

// A minisign key pair made by the minisign tool, without a password.
struct SigningKey {
    fs::path pub, sec;
    SigningKey(const fs::path& dir, const std::string& name) : pub(dir / (name + ".pub")), sec(dir / (name + ".key")) {
        kktest::run_ok({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()});
    }
    // The installation's form: base64 of the two-line public key file.
    std::string installed_form() const { return b64(kktest::read_file(pub)); }
    // Signs `file`, returning base64 of the .minisig file.
    std::string sign(const fs::path& file, bool legacy = false, const std::string& comment = kReleaseComment) const {
        std::vector<std::string> argv{"minisign", "-S", "-s", sec.string(), "-m", file.string(),
                                      "-x", file.string() + ".minisig", "-t", comment};
        if (legacy) argv.push_back("-l");
        kktest::run_ok(argv);
        return b64(kktest::read_file(file.string() + ".minisig"));
    }
};

// The update server double on loopback, serving the files under root().
class UpdateServer {
public:
    explicit UpdateServer(const fs::path& dir) : root_(dir / "www"), double_(dir, kUpdateServerScript, {root_.string()}) {
        fs::create_directories(root_);
    }
    // `path` from its leading slash.
    std::string url(const std::string& path) const { return double_.url() + path.substr(1); }
    const fs::path& root() const { return root_; }
    const fs::path& cert() const { return double_.cert(); }

private:
    fs::path root_;
    HttpsDouble double_;
};

}  // namespace kktest
