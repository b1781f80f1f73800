#include "startup/reopen_channel.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace run {

namespace fs = std::filesystem;

namespace {

// A request that has not arrived within this time is dropped, so one silent
// client cannot stop the channel for long.
constexpr timeval kReadLimit{1, 0};

std::optional<sockaddr_un> address_of(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // A path too long for the socket address means no channel at all.
    if (text.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

fs::path reopen_socket_path(const fs::path& lock_path) { return lock_path.parent_path() / kReopenSocketName; }

util::Result<std::unique_ptr<ReopenListener>> ReopenListener::open(const fs::path& path,
                                                                  std::function<void()> on_reopen) {
    auto address = address_of(path);
    if (!address) return util::fail("socket path too long: " + path.string());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return util::fail(errno_text("socket"));
    // Left behind by an instance that ended without cleaning up; the lock
    // says no other instance is using it.
    ::unlink(path.c_str());
    // The folder is already private; the socket is made so as well, and each
    // peer's account is still checked on accept.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
        auto error = errno_text("reopen socket");
        ::close(fd);
        return util::fail(error);
    }
    int stop = ::eventfd(0, EFD_CLOEXEC);
    if (stop < 0) {
        auto error = errno_text("eventfd");
        ::close(fd);
        return util::fail(error);
    }
    return std::unique_ptr<ReopenListener>(new ReopenListener(fd, stop, std::move(on_reopen)));
}

ReopenListener::ReopenListener(int listen_fd, int stop_fd, std::function<void()> on_reopen)
    : listen_fd_(listen_fd), stop_fd_(stop_fd), on_reopen_(std::move(on_reopen)), thread_([this] { serve(); }) {}

ReopenListener::~ReopenListener() {
    std::uint64_t one = 1;
    (void)::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_fd_);
}

void ReopenListener::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        int connection = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        answer(connection);
        ::close(connection);
    }
}

void ReopenListener::answer(int connection) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) return;
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &kReadLimit, sizeof kReadLimit);
    std::string request;
    char buffer[16];
    while (request.size() < kReopenRequest.size()) {
        ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    if (request == kReopenRequest) on_reopen_();
}

bool ask_to_reopen(const fs::path& path) {
    auto address = address_of(path);
    if (!address) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    // Non-blocking throughout: a socket with no listener refuses at once, and
    // a full backlog or buffer is a refusal too.
    bool sent = ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0 &&
                ::send(fd, kReopenRequest.data(), kReopenRequest.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(kReopenRequest.size());
    ::close(fd);
    return sent;
}

}  // namespace run
