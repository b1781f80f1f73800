#pragma once
// Who holds the bridge's connection slots, so that clients that never finish
// their upgrade, or never ask anything once upgraded, cannot keep a page out.
//
// A new connection takes a handshake slot; when all are taken, the oldest
// handshake is hung up to make room. Once its page is admitted it moves to a
// connection slot; when all are taken, the oldest connection that sits idle
// (waiting for a message, with no request of its own under way) is hung up to
// make room, and when none is idle the newcomer is refused.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace ws_server {

class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
public:
    // Ends a connection: called with the table's lock held, from any thread,
    // so it only hands the work over (to the connection's strand).
    using HangUp = std::function<void()>;

    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        ~Ticket();

    private:
        friend class ConnectionSlots;
        Ticket(std::shared_ptr<ConnectionSlots> table, std::uint64_t id) : table_(std::move(table)), id_(id) {}
        std::shared_ptr<ConnectionSlots> table_;
        std::uint64_t id_ = 0;
    };

    ConnectionSlots(std::size_t handshake_slots, std::size_t connection_slots)
        : handshake_slots_(handshake_slots), connection_slots_(connection_slots) {}

    // A connection starts its handshake.
    Ticket enter(HangUp hang_up);
    // Its page is admitted: true once it holds a connection slot, false when
    // every slot is held by a connection whose request is under way.
    bool upgrade(const Ticket& ticket);
    // Whether the connection waits for a message with no request under way.
    void set_idle(const Ticket& ticket, bool idle);

    std::size_t handshakes() const;
    std::size_t connections() const;
    std::size_t idle_connections() const;

private:
    struct Entry {
        HangUp hang_up;
        bool idle = false;
    };
    void leave(std::uint64_t id);

    const std::size_t handshake_slots_;
    const std::size_t connection_slots_;
    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    // By age: the smallest key is the oldest. A hung-up connection leaves its
    // map at once, so its slot is free before its task has ended.
    std::map<std::uint64_t, Entry> handshaking_;
    std::map<std::uint64_t, Entry> upgraded_;
};

}  // namespace ws_server
