/*
 * Tracks connections in two maps ordered by id under one mutex. An entry starts among the
 * handshakes, may move to the upgraded ones, and goes when its ticket dies or a newcomer takes its
 * slot. Each ticket shares ownership of the table, so enter needs a table that a shared_ptr
 * already owns.
 */
#include "ws_server/slots.hpp"

#include <string>
#include <utility>

#include "diag/log.hpp"

namespace ws_server {

// The moved-from ticket keeps a null table, so its destructor releases nothing.
ConnectionSlots::Ticket::Ticket(Ticket&& other) noexcept
    : table_(std::move(other.table_)), id_(std::exchange(other.id_, 0)) {}

ConnectionSlots::Ticket& ConnectionSlots::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        if (table_) table_->leave(id_);
        table_ = std::move(other.table_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

ConnectionSlots::Ticket::~Ticket() {
    if (table_) table_->leave(id_);
}

ConnectionSlots::Ticket ConnectionSlots::enter(HangUp hang_up) {
    bool made_room = false;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        // The empty check keeps begin() valid with a limit of 0, where one handshake is still
        // admitted.
        if (!handshaking_.empty() && handshaking_.size() >= handshake_slots_) {
            auto oldest = handshaking_.begin();
            oldest->second.hang_up();
            handshaking_.erase(oldest);
            made_room = true;
        }
        id = next_id_++;
        handshaking_.emplace(id, Entry{std::move(hang_up)});
    }
    if (made_room)
        diag::log("ws",
                  "all " + std::to_string(handshake_slots_) + " handshake slots taken: the oldest handshake dropped");
    return Ticket(shared_from_this(), id);
}

bool ConnectionSlots::upgrade(const Ticket& ticket) {
    bool made_room = false;
    {
        std::lock_guard lock(mutex_);
        auto self = handshaking_.find(ticket.id_);
        if (self == handshaking_.end()) return false;  // hung up meanwhile
        if (upgraded_.size() >= connection_slots_) {
            // Ids 3 (busy), 5 (idle) and 8 (idle) make 5 the one closed.
            auto it = upgraded_.begin();
            while (it != upgraded_.end() && !it->second.idle) ++it;
            if (it == upgraded_.end()) return false;
            it->second.hang_up();
            upgraded_.erase(it);
            made_room = true;
        }
        // Moving the node keeps its id, so age counts from enter and the ticket still matches. The
        // entry arrives as not idle, since set_idle touches upgraded entries only.
        upgraded_.insert(handshaking_.extract(self));
    }
    if (made_room)
        diag::log("ws", "all " + std::to_string(connection_slots_) +
                            " connection slots taken: the oldest idle connection closed");
    return true;
}

void ConnectionSlots::set_idle(const Ticket& ticket, bool idle) {
    std::lock_guard lock(mutex_);
    if (auto it = upgraded_.find(ticket.id_); it != upgraded_.end()) it->second.idle = idle;
}

void ConnectionSlots::leave(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    // Erasing an absent id does nothing, so a ticket whose entry was evicted can still leave.
    handshaking_.erase(id);
    upgraded_.erase(id);
}

std::size_t ConnectionSlots::handshakes() const {
    std::lock_guard lock(mutex_);
    return handshaking_.size();
}

std::size_t ConnectionSlots::connections() const {
    std::lock_guard lock(mutex_);
    return upgraded_.size();
}

std::size_t ConnectionSlots::idle_connections() const {
    std::lock_guard lock(mutex_);
    std::size_t idle = 0;
    for (const auto& [id, entry] : upgraded_) idle += entry.idle ? 1 : 0;
    return idle;
}

}  // namespace ws_server
