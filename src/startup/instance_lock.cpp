#include "startup/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

namespace {

// Opens the lock file without following a symlink and without blocking on a
// FIFO, and keeps it only when it is a regular file of this user: a lock file
// another account could open would let that account hold our lock.
int open_lock_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        ((st.st_mode & 0077) != 0 && ::fchmod(fd, 0600) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

LockResult take_instance_lock(const std::optional<fs::path>& path, const LockOptions& options) {
    if (!path) return {};
    // The data folder is private (0700), so no other account can reach the lock.
    if (!util::make_private_dir(path->parent_path())) return {LockState::Failed, std::nullopt};
    // Write-only, never truncated, close-on-exec so that programs we start do
    // not inherit the lock. Nothing is ever written to it.
    int fd = open_lock_file(*path);
    if (fd < 0) return {LockState::Failed, std::nullopt};
    for (int attempt = 1;; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {LockState::Won, InstanceLock(fd)};
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || attempt >= options.attempts) {
            bool held_elsewhere = errno == EWOULDBLOCK;
            ::close(fd);
            return {held_elsewhere ? LockState::OtherInstance : LockState::Failed, std::nullopt};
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
