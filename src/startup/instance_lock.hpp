#pragma once
// One running instance per user: an exclusive advisory lock on
// "instance.lock" in the application data folder, held by an open file for
// as long as the process lives.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace run {

inline constexpr const char* kAnotherInstanceLine = "[app] another KavrelKey is already running; exiting";

struct LockOptions {
    int attempts = 10;
    std::chrono::milliseconds pause{300};
};

// The open lock file that carries the lock. Closing it releases the lock.
class InstanceLock {
public:
    explicit InstanceLock(int fd) : fd_(fd) {}
    InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    InstanceLock& operator=(InstanceLock&&) = delete;
    InstanceLock(const InstanceLock&) = delete;
    ~InstanceLock();

private:
    int fd_;
};

enum class LockState {
    Won,            // this process holds the lock
    Skipped,        // no home folder, so no lock; start-up goes on unprotected
    Failed,         // the folder or lock file could not be made safely, or flock failed;
                    // start-up goes on unprotected
    OtherInstance,  // another process kept the lock through every attempt
};

struct LockResult {
    LockState state = LockState::Skipped;
    std::optional<InstanceLock> lock;  // set when Won
};

// Where the lock lives: "instance.lock" in the application data folder, or
// none when HOME is not set (start-up then runs without a lock).
std::optional<std::filesystem::path> instance_lock_path(const std::string& identifier);

// Creates the folder chain (the data folder private, 0700) and the file (0600)
// when missing and tries flock (exclusive, non-blocking) up to `attempts`
// times, `pause` apart. Only a lock held elsewhere is retried; a lock file that
// is not a regular file of this user, or any other failure, gives Failed.
LockResult take_instance_lock(const std::optional<std::filesystem::path>& path, const LockOptions& options = {});

// The process-wide holder of the won lock; never emptied, so the lock lasts
// until the process ends.
void store_instance_lock(InstanceLock lock);

}  // namespace run
