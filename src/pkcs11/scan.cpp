/*
 * Scans the drivers for tokens and keeps the last result and some health figures for the whole
 * process. A poll first tries for the token lock: with it, it loads each driver in turn, merges
 * the tokens, replaces the cache and updates the health record; without it, it returns the cached
 * list and counts itself as busy. The cache and the health record have a mutex each, and the two
 * are not held together, so neither order of locking can deadlock. Reading the health needs just
 * the record's mutex, so it still answers while a driver hangs.
 */
#include "pkcs11/scan.hpp"

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "diag/log.hpp"
#include "pkcs11/lock.hpp"
#include "pkcs11/module.hpp"
#include "pkcs11/text.hpp"
#include "pkcs11/token.hpp"

namespace pkcs11 {

namespace {

using Clock = std::chrono::steady_clock;

struct ScanCache {
    std::mutex lock;
    std::vector<TokenInfo> tokens;  // result of the last completed scan
};

// Times and counters behind health(). An empty scan_started means that no scan is running;
// busy_since and busy_polls are cleared when a scan completes, not when the token lock becomes
// free.
struct Health {
    std::mutex lock;
    std::optional<Clock::time_point> scan_started;
    std::optional<Clock::time_point> last_success;
    std::optional<Clock::time_point> busy_since;  // first poll answered from the cache
    std::uint64_t busy_polls = 0;                 // polls answered from the cache since the last scan
    std::optional<std::string> last_error;
};

ScanCache& scan_cache() {
    static ScanCache SCAN_CACHE;
    return SCAN_CACHE;
}

Health& health_record() {
    static Health HEALTH;
    return HEALTH;
}

std::uint64_t millis_since(Clock::time_point start, Clock::time_point now = Clock::now()) {
    // The cast is to an unsigned type, so start must not be later than now. Fractions are cut off:
    // 1.9 ms gives 1.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// A poll that could not get the token lock: count it, log every tenth, and
// answer with the last completed scan.
std::vector<TokenInfo> answer_from_cache() {
    std::uint64_t polls, in_flight_ms;
    {
        Health& h = health_record();
        std::lock_guard guard(h.lock);
        polls = ++h.busy_polls;
        if (!h.busy_since) h.busy_since = Clock::now();
        // The token lock may be held by something other than a scan; the time in flight is then 0.
        in_flight_ms = h.scan_started ? millis_since(*h.scan_started) : 0;
    }
    // Polls 1, 11, 21 and so on are logged, so the first busy poll shows at once and a long stall
    // doesn't flood the log. The record's mutex is already released here.
    if (polls % 10 == 1)
        diag::log("pkcs11", "poll answered from cache; scan in flight for " + std::to_string(in_flight_ms) + "ms (x" +
                                std::to_string(polls) + ")");
    ScanCache& cache = scan_cache();
    std::lock_guard guard(cache.lock);
    return cache.tokens;
}

std::string driver_name(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    // Names that are not valid UTF-8 become "?", which keeps them out of the log lines and error
    // texts.
    return is_valid_utf8(name) ? name : "?";
}

struct ScanResult {
    std::vector<TokenInfo> tokens;
    std::vector<std::string> errors;
    std::set<std::pair<std::string, std::string>> seen;  // (label, serial)
};

// One driver's tokens, in slot order; an unreadable slot contributes nothing.
void scan_driver(const std::filesystem::path& path, ScanResult& result) {
    auto module = load_module(path);
    if (!module) {
        result.errors.push_back(module.error().context(driver_name(path)));
        return;
    }
    auto slots = (*module)->slots_with_token();
    if (!slots) {
        result.errors.push_back(error_text(slots.error()).context(driver_name(path)));
        return;
    }
    std::vector<TokenInfo> found;
    // The index stored in TokenInfo is the position in this driver's slot list, not the
    // CK_SLOT_ID, and skipped slots still count: if the second of three slots is unreadable, the
    // tokens get 0 and 2.
    for (std::size_t i = 0; i < slots->size(); ++i) {
        auto info = (*module)->token_info((*slots)[i]);
        if (!info) continue;
        auto texts = token_texts(*info);
        if (!texts) continue;
        found.push_back(TokenInfo{i, std::move(texts->label), std::move(texts->manufacturer), std::move(texts->model),
                                  std::move(texts->serial), path_text(path)});
    }
    // The seen set is shared by all drivers of one scan, so a token reported by two of them keeps
    // the entry of the first. emplace copies the strings, which leaves the token whole for the
    // move.
    for (TokenInfo& token : found)
        if (result.seen.emplace(token.label, token.serial).second) result.tokens.push_back(std::move(token));
}

// Replaces the cache; true when the list of (label, serial) differs from the old one.
bool replace_cache(const std::vector<TokenInfo>& tokens) {
    ScanCache& cache = scan_cache();
    std::lock_guard guard(cache.lock);
    // Unequal sizes settle the question and skip the loop, so both lists can be indexed by i. The
    // comparison goes by position: the same tokens in another order count as a change.
    bool changed = cache.tokens.size() != tokens.size();
    for (std::size_t i = 0; !changed && i < tokens.size(); ++i)
        changed = cache.tokens[i].label != tokens[i].label || cache.tokens[i].serial != tokens[i].serial;
    // Stored even when nothing changed by that measure, since the slot index or the driver path
    // may still differ.
    cache.tokens = tokens;
    return changed;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out.append(separator);
        out.append(part);
    }
    return out;
}

}  // namespace

std::vector<TokenInfo> list_tokens(const ScanSettings& settings) {
    auto token_lock = lock_with_timeout(settings.lock_wait);
    if (!token_lock) return answer_from_cache();

    // Taken after the token lock is won, so the wait for it doesn't count as scan time.
    const auto scan_start = Clock::now();
    {
        Health& h = health_record();
        std::lock_guard guard(h.lock);
        h.scan_started = scan_start;
    }

    ScanResult result;
    for (const auto& path : settings.driver_paths()) {
        const auto driver_start = Clock::now();
        scan_driver(path, result);
        if (Clock::now() - driver_start > settings.slow_driver)
            diag::log("pkcs11", "slow driver: " + driver_name(path) + " took " +
                                    std::to_string(millis_since(driver_start)) + "ms");
    }

    // The cache is replaced before the record says that the scan is over, and both happen under
    // the token lock, so two scans can't mix their results.
    bool changed = replace_cache(result.tokens);
    {
        Health& h = health_record();
        std::lock_guard guard(h.lock);
        h.scan_started.reset();
        // A scan counts as completed even when drivers reported errors; the first error is kept in
        // last_error, and the log line gets them all.
        h.last_success = Clock::now();
        h.busy_polls = 0;
        h.busy_since.reset();
        h.last_error = result.errors.empty() ? std::nullopt : std::optional(result.errors.front());
    }
    // An unchanged list without errors leaves no trace, which keeps regular polling out of the
    // log.
    if (changed || !result.errors.empty()) {
        std::string line = "scan: " + std::to_string(result.tokens.size()) + " token(s) in " +
                           std::to_string(millis_since(scan_start)) + "ms";
        if (!result.errors.empty()) line += " — driver errors: " + join(result.errors, "; ");
        diag::log("pkcs11", std::move(line));
    }
    return result.tokens;
}

TokenHealth health(std::chrono::nanoseconds stall_after) {
    Health& h = health_record();
    std::lock_guard guard(h.lock);
    // Read while holding the mutex, so it is not earlier than any stored time and the differences
    // below can't be negative.
    const auto now = Clock::now();
    TokenHealth out;
    out.scanning = h.scan_started.has_value();
    out.scan_ms = h.scan_started ? millis_since(*h.scan_started, now) : 0;
    if (h.last_success) out.last_ok_ms = millis_since(*h.last_success, now);
    // Two signs of a stall: one scan running too long, or polls living off the cache too long,
    // which also covers another holder of the token lock.
    out.stalled = (h.scan_started && now - *h.scan_started > stall_after) ||
                  (h.busy_since && now - *h.busy_since > stall_after);
    out.last_error = h.last_error;
    // The log's lock is a leaf lock, safe to take here.
    if (auto path = diag::log_path()) out.log_path = path_text(*path);
    return out;
}

}  // namespace pkcs11
