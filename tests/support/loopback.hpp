#pragma once
// Loopback helpers for tests that need a TCP port of their own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace kktest {

// A bound, listening loopback socket on a port of the system's choice.
inline int listen_loopback(std::uint16_t& port, int backlog = 512) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, backlog);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// A loopback port nobody listens on right now (the system's pick).
inline std::uint16_t free_port() {
    std::uint16_t port = 0;
    ::close(listen_loopback(port, 1));
    return port;
}

// A loopback listener; `serve` (if any) gets each accepted connection on a thread.
class Listener {
public:
    explicit Listener(std::function<void(int)> serve = {}) {
        fd_ = listen_loopback(port_, 4);
        if (serve) thread_ = std::thread([this, serve] {
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            serve(client);
            ::close(client);
        });
    }
    ~Listener() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace kktest
