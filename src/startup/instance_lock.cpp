#include "startup/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "util/files.hpp"

namespace run {

namespace fs = std::filesystem;

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<fs::path> instance_lock_path(const std::string& identifier) {
    // Only HOME decides: without it the user has no data folder of ours.
    if (std::getenv("HOME") == nullptr) return std::nullopt;
    auto dir = util::app_data_dir(identifier);
    if (!dir) return std::nullopt;
    return *dir / "instance.lock";
}

LockResult take_instance_lock(const std::optional<fs::path>& path, const LockOptions& options) {
    if (!path) return {};
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return {};
    // Write-only, never truncated, close-on-exec so that programs we start do
    // not inherit the lock. Nothing is ever written to it.
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return {};
    for (int attempt = 1;; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {LockState::Won, InstanceLock(fd)};
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || attempt >= options.attempts) {
            bool held_elsewhere = errno == EWOULDBLOCK;
            ::close(fd);
            return {held_elsewhere ? LockState::OtherInstance : LockState::Skipped, std::nullopt};
        }
        std::this_thread::sleep_for(options.pause);
    }
}

void store_instance_lock(InstanceLock lock) {
    static std::once_flag once;
    static std::optional<InstanceLock> held;
    std::call_once(once, [&] { held.emplace(std::move(lock)); });
}

}  // namespace run
