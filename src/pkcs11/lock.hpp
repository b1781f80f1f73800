#pragma once
// The process-wide token lock: taken by the operations that walk a token's
// slots or objects for long stretches (scan, certificate reading, key
// clean-up), always with a deadline, so a hanging driver never blocks a
// caller for longer than it agreed to wait.
#include <chrono>
#include <mutex>
#include <optional>

namespace pkcs11 {

using TokenLock = std::unique_lock<std::mutex>;

// Polls the token lock (try, sleep 25 ms) until it is had or the timeout has
// passed; none on time-out. The first try is made before the deadline is
// looked at, so a zero timeout still tries once.
std::optional<TokenLock> lock_with_timeout(std::chrono::nanoseconds timeout);

}  // namespace pkcs11
