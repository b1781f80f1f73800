#pragma once
// The announcement tests' peers: a program whose standard output is read line
// by line as it comes (its way of saying it is ready, or what it received),
// and the loopback HTTPS feed built on it.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"

extern char** environ;

namespace kktest {

class PipedPeer {
public:
    explicit PipedPeer(const std::vector<std::string>& argv) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        fd_ = out[0];
    }
    ~PipedPeer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    PipedPeer(const PipedPeer&) = delete;
    PipedPeer& operator=(const PipedPeer&) = delete;

    // The next line the peer writes; none when it ends or stays silent past `limit`.
    std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string out = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return out;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
};

// The feed on https://127.0.0.1:<port>/feed with a throwaway certificate;
// what it answers is set through files in its root (see feed_server.py).
class FeedServer {
public:
    explicit FeedServer(const std::filesystem::path& dir) : root_(dir / "feed-root") {
        std::filesystem::create_directories(root_);
        cert_ = dir / "feed-tls.pem";
        const auto key = dir / "feed-tls.key";
        run_ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days",
                "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key.string(),
                "-out", cert_.string()});
        peer_.emplace(std::vector<std::string>{"/usr/bin/python3", std::string(KK_SOURCE_DIR) + "/tests/announce/feed_server.py",
                                               cert_.string(), key.string(), root_.string()});
        url_ = "https://127.0.0.1:" + peer_->line().value_or("0") + "/feed";
    }
    const std::string& url() const { return url_; }
    const std::filesystem::path& cert() const { return cert_; }
    void publish(const std::string& feed) const {
        write_file(root_ / "feed.json", feed);
        behave("serve");
    }
    void behave(const std::string& behaviour) const { write_file(root_ / "behaviour", behaviour); }

private:
    std::filesystem::path root_, cert_;
    std::optional<PipedPeer> peer_;
    std::string url_;
};

}  // namespace kktest
