#pragma once
// The token scan: which tokens are inserted, asked of every discovered driver
// under the token lock, with a shared cache that answers polls while a scan
// (or another holder of the lock) is stuck in a driver, and health counters
// that tell the front-end whether the token layer looks stalled.
#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "pkcs11/discovery.hpp"
#include "pkcs11/types.hpp"

namespace pkcs11 {

struct ScanSettings {
    // Where the drivers come from.
    std::function<std::vector<std::filesystem::path>()> driver_paths = bundled_driver_paths;
    // How long a poll waits for the token lock before answering from the cache.
    std::chrono::nanoseconds lock_wait = std::chrono::milliseconds(250);
    // A driver that takes longer than this is named in the log.
    std::chrono::nanoseconds slow_driver = std::chrono::milliseconds(1500);
};

// The tokens of every driver, de-duplicated by (label, serial): the first
// driver and slot to report a token win. Never fails: driver errors go to the
// log and the health record. Blocking, as long as the slowest driver.
std::vector<TokenInfo> list_tokens(const ScanSettings& settings = {});

// The scan state; never touches a driver. `stall_after`: how long a running
// scan, or answering polls from the cache, may go on before it counts as stalled.
TokenHealth health(std::chrono::nanoseconds stall_after = std::chrono::seconds(25));

}  // namespace pkcs11
