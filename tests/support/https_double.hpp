#pragma once
// A loopback HTTPS double run as a python3 script: a throwaway TLS
// certificate for 127.0.0.1 (the trust anchor the client under test is
// given), the script started as
//   python3 SCRIPT CERT KEY ARGS... DIR
// and its address once it has written its port into DIR/port.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace kktest {

class HttpsDouble {
public:
    HttpsDouble(const std::filesystem::path& dir, const std::string& script, const std::vector<std::string>& args = {})
        : dir_(dir), cert_(dir / "tls.pem") {
        std::filesystem::create_directories(dir_);
        const auto key = dir_ / "tls.key";
        run_ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days",
                "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key.string(),
                "-out", cert_.string()});
        std::vector<std::string> argv{"/usr/bin/python3", script, cert_.string(), key.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(dir_.string());
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        ::posix_spawn(&pid_, raw[0], nullptr, nullptr, raw.data(), environ);
        // Waits for the port file (the limit only keeps a broken double from
        // hanging the suite).
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             !std::filesystem::exists(dir_ / "port") && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        url_ = "https://127.0.0.1:" + read_file(dir_ / "port") + "/";
    }
    ~HttpsDouble() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    HttpsDouble(const HttpsDouble&) = delete;
    HttpsDouble& operator=(const HttpsDouble&) = delete;

    const std::string& url() const { return url_; }
    const std::filesystem::path& cert() const { return cert_; }
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_, cert_;
    std::string url_;
    pid_t pid_ = -1;
};

}  // namespace kktest
