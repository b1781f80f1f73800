#pragma once
// The peers of the update tests: a minisign key pair made by the minisign
// tool, and the loopback HTTPS double of the update server (update_server.py)
// with a throwaway certificate for 127.0.0.1.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "util/encoding.hpp"
#include "test_support.hpp"

extern char** environ;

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

// The HTTPS double on loopback, with a throwaway certificate for 127.0.0.1.
class UpdateServer {
public:
    explicit UpdateServer(const fs::path& dir) : root_(dir / "www") {
        fs::create_directories(root_);
        cert_ = dir / "tls.pem";
        fs::path key = dir / "tls.key";
        kktest::run_ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key.string(), "-out", cert_.string()});
        fs::path portfile = dir / "port";
        std::vector<std::string> argv{"/usr/bin/python3", kUpdateServerScript, cert_.string(), key.string(), root_.string(),
                                      portfile.string()};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ);
        for (int i = 0; i < 1000 && !fs::exists(portfile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        base_ = "https://127.0.0.1:" + kktest::read_file(portfile);
    }
    ~UpdateServer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string url(const std::string& path) const { return base_ + path; }
    const fs::path& root() const { return root_; }
    const fs::path& cert() const { return cert_; }

private:
    fs::path root_, cert_;
    std::string base_;
    pid_t pid_ = -1;
};

}  // namespace kktest
