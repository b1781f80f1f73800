/*
 * Gives out one process-wide mutex by polling it against a deadline.
 */
#include "pkcs11/lock.hpp"

#include <thread>

namespace pkcs11 {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(25);

std::mutex& token_lock() {
    static std::mutex instance;
    return instance;
}

}  // namespace

std::optional<TokenLock> lock_with_timeout(std::chrono::nanoseconds timeout) {
    // The steady clock keeps changes to the system time from stretching or cutting the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        TokenLock lock(token_lock(), std::try_to_lock);
        if (lock.owns_lock()) return lock;
        // Checked after a failed try, so a 60 ms timeout tries at about 0, 25, 50 and 75 ms.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // sleep_for resumes after signals until the full interval has passed.
        std::this_thread::sleep_for(kPollInterval);
    }
}

}  // namespace pkcs11
