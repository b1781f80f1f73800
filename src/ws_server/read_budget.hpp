#pragma once
// The bytes of messages being read, across all of a server's connections,
// against one budget: a connection takes a message's bytes when its first
// frame header arrives and gives them back once the message is answered (or
// the connection ends), so many large messages at once keep the program's
// memory near the budget instead of the sum of their sizes.
#include <atomic>
#include <cstdint>

namespace ws_server {

class ReadBudget {
public:
    explicit ReadBudget(std::uint64_t limit) : limit_(limit) {}

    // Counts `bytes` in; false, counting nothing, when they would pass the budget.
    bool take(std::uint64_t bytes) {
        std::uint64_t used = used_.load(std::memory_order_relaxed);
        do {
            if (bytes > limit_ || used > limit_ - bytes) return false;
        } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
        return true;
    }
    void give(std::uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

    std::uint64_t limit() const { return limit_; }
    std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }

private:
    const std::uint64_t limit_;
    std::atomic<std::uint64_t> used_{0};
};

}  // namespace ws_server
