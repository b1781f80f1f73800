/*
 * Admits one web request at a time into approval, keeps what it waits on, and turns its events
 * into JSON for the pop-up. Entering yields a ticket whose id tags the context, the shown record
 * and both answer channels. An answer is delivered when its id matches the tag in the slot, and
 * ending the ticket drops the senders before the busy flag is freed. Four mutexes guard the four
 * records, while the flag and the last id are atomics. Withdrawn senders are declared ahead of the
 * locks, so their channels close after the mutexes are released.
 */
#include "ws_flows/state.hpp"

#include <charconv>
#include <cmath>
#include <utility>

#include "util/json_compact.hpp"
#include "ws_codec/request_readers.hpp"
#include "ws_codec/request_text.hpp"
#include "ws_flows/command_numbers.hpp"

namespace ws_server {

namespace {

RequestId now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a
    // huge id that later ids would have to exceed.
    return ms < 0 ? 0 : static_cast<RequestId>(ms);
}

void append_optional(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        util::append_json_string(out, *text);
    } else {
        out += "null";
    }
}

void append_number(std::string& out, std::optional<double> value) {
    // JSON has no form for NaN or infinity, so both become null, like an absent value.
    if (!value || !std::isfinite(*value)) {
        out += "null";
        return;
    }
    // The shortest round-trip text of a double is at most 24 characters, so 32 bytes suffice.
    // to_chars ignores the locale, so the decimal separator stays a point; 180.0 comes out as
    // "180".
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *value);
    out.append(buffer, ec == std::errc() ? end : buffer);
}

}  // namespace

std::string id_text(RequestId id) { return std::to_string(id); }

// Accepts decimal digits alone: from_chars takes no sign or leading space for an unsigned type,
// and the end check turns down trailing text such as "12a". Empty and overflowing text fail
// through ec. Zero is refused because holder_ uses it for "free".
std::optional<RequestId> parse_id(std::string_view text) {
    RequestId id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc() || end != text.data() + text.size() || id == 0) return std::nullopt;
    return id;
}

std::string to_json_text(const WsRequestInfo& info) {
    std::string out = "{\"id\":";
    util::append_json_string(out, info.id);
    out += ",\"req_type\":";
    util::append_json_string(out, info.req_type);
    out += ",\"description\":";
    append_optional(out, info.description);
    out += ",\"data_preview\":";
    util::append_json_string(out, info.data_preview);
    out += ",\"has_recipient_cert\":";
    out += info.has_recipient_cert ? "true" : "false";
    out += ",\"origin\":";
    append_optional(out, info.origin);
    out += ",\"reg_id\":";
    append_optional(out, info.reg_id);
    out += ",\"org_reg_id\":";
    append_optional(out, info.org_reg_id);
    out += ",\"public_key_path\":";
    append_optional(out, info.public_key_path);
    out += ",\"upload_path\":";
    append_optional(out, info.upload_path);
    out += ",\"type_id\":";
    append_optional(out, info.type_id);
    out += ",\"pdf_files\":";
    // An empty list is written as [] and an absent one as null, so the reader can tell the two
    // apart.
    if (info.pdf_files) {
        out += '[';
        for (std::size_t i = 0; i < info.pdf_files->size(); ++i) {
            if (i) out += ',';
            util::append_json_string(out, (*info.pdf_files)[i]);
        }
        out += ']';
    } else {
        out += "null";
    }
    out += ",\"stamp\":";
    append_optional(out, info.stamp);
    out += ",\"sign_box_w\":";
    append_number(out, info.sign_box_w);
    out += ",\"sign_box_h\":";
    append_number(out, info.sign_box_h);
    out += '}';
    return out;
}

// The source loses its state pointer, so its destructor releases nothing and one ticket alone
// holds the flag. Its id stays readable.
BusyTicket::BusyTicket(BusyTicket&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), id_(other.id_) {}

BusyTicket& BusyTicket::operator=(BusyTicket&& other) noexcept {
    if (this != &other) {
        // The hold this ticket already has must end before the new one is taken over, or its
        // request would keep the bridge busy with no ticket left to free it. The self-assignment
        // check keeps a ticket from ending its own hold.
        end();
        state_ = std::exchange(other.state_, nullptr);
        id_ = other.id_;
    }
    return *this;
}

void BusyTicket::end() {
    // The pointer is cleared before the call, so a second end() or the destructor after an
    // explicit one does nothing.
    if (WsState* state = std::exchange(state_, nullptr)) state->clear_pending(id_);
}

std::optional<BusyTicket> WsState::try_enter() {
    // Wall-clock milliseconds, but never equal to or below an earlier id, so a
    // decision for an old request can never name a newer one.
    RequestId last = last_id_.load();
    RequestId id;
    do {
        // With the last id 1000 and the clock at 1000, the new id is 1001; if the clock is then
        // set back to 900, the next is 1002. Since last + 1 is at least 1, an id is never the 0
        // that marks a free flag. A failed exchange reloads last, so two threads cannot draw the
        // same id.
        id = std::max(now_ms(), last + 1);
    } while (!last_id_.compare_exchange_weak(last, id));
    RequestId free = 0;
    // The flag is taken only if it is free. When it is not, the id just drawn is simply skipped,
    // which leaves a gap but keeps the order.
    if (!holder_.compare_exchange_strong(free, id)) return std::nullopt;
    return BusyTicket(*this, id);
}

void WsState::set_context(RequestId id, WsRequestContext context) {
    std::lock_guard lock(context_mutex_);
    // There is one context slot, so this replaces whatever an earlier request left there.
    context_.emplace(id, std::move(context));
}

std::optional<WsRequestContext> WsState::take_context(RequestId id) {
    std::lock_guard lock(context_mutex_);
    // A mismatch leaves the stored context in place for the request it belongs to.
    if (!context_ || context_->first != id) return std::nullopt;
    std::optional<WsRequestContext> out(std::move(context_->second));
    context_.reset();
    return out;
}

void WsState::set_shown(RequestId id, std::shared_ptr<Page> page) {
    OneShotSender<BulkPlacementDecision> other_batch;
    OneShotSender<WsDecision> decision;
    OneShotSender<BulkPlacementDecision> bulk;
    std::lock_guard lock(shown_mutex_);
    shown_ = Shown{id, std::move(page)};
    {
        // The pop-up has moved on: a batch still waiting for its placement
        // would wait for a screen that is gone.
        std::lock_guard bulk_lock(bulk_mutex_);
        // The inner scope releases bulk_mutex_ before withdraw_locked takes it again; std::mutex
        // is not recursive, so holding it across that call would deadlock.
        if (bulk_ && bulk_->id != id) other_batch = take(bulk_);
    }
    // Covers a page that left before its request was shown: page_left found nothing to withdraw
    // then, so it happens here. A null page counts as still present.
    if (shown_->page && shown_->page->gone()) withdraw_locked(id, decision, bulk);
}

std::optional<std::string> WsState::shown_id() const {
    std::lock_guard lock(shown_mutex_);
    if (!shown_) return std::nullopt;
    return id_text(shown_->id);
}

void WsState::page_left(Page& page) {
    OneShotSender<WsDecision> decision;
    OneShotSender<BulkPlacementDecision> bulk;
    std::lock_guard lock(shown_mutex_);
    // Under the lock, so a request of this page shown from now on sees it.
    page.gone_ = true;
    // Pages are compared by address, so another connection with the same origin does not withdraw
    // this request.
    if (shown_ && shown_->page.get() == &page) withdraw_locked(shown_->id, decision, bulk);
}

bool WsState::page_gone(RequestId id) const {
    std::lock_guard lock(shown_mutex_);
    return shown_ && shown_->id == id && shown_->page && shown_->page->gone();
}

// Hands the senders to the caller instead of dropping them, because the caller still holds the
// shown lock and the channels are to close after it. The decision lock is released before the bulk
// lock is taken, so those two are never held together.
void WsState::withdraw_locked(RequestId id, OneShotSender<WsDecision>& decision,
                              OneShotSender<BulkPlacementDecision>& bulk) {
    {
        std::lock_guard lock(decision_mutex_);
        decision = take(decision_, id);
    }
    std::lock_guard lock(bulk_mutex_);
    bulk = take(bulk_, id);
}

std::optional<WsRequestDetails> WsState::details(std::string_view id) const {
    auto wanted = parse_id(id);
    // The shown id is compared as text, so "007" yields nothing even when request 7 is shown.
    // shown_id() releases its lock before the context lock is taken, which keeps the two from
    // nesting.
    if (!wanted || shown_id() != id) return std::nullopt;
    std::lock_guard lock(context_mutex_);
    if (!context_ || context_->first != *wanted) return std::nullopt;
    WsRequestDetails out;
    // Copies out of the stored context and leaves it there, so take_context can still fetch it
    // afterwards. A typed request fills the data text, a command request the serial.
    if (const auto* typed = std::get_if<TypedContext>(&context_->second)) out.data = typed->data_text;
    if (const auto* command = std::get_if<CommandContext>(&context_->second))
        out.certificate_serial = expected_certificate_serial(*command);
    return out;
}

bool WsState::decision_waiting(std::string_view id) const {
    auto wanted = parse_id(id);
    std::lock_guard lock(decision_mutex_);
    return wanted && decision_ && decision_->id == *wanted;
}

bool WsState::decide(std::string_view id, WsDecision decision) {
    return deliver(decision_mutex_, decision_, id, std::move(decision));
}

bool WsState::place(std::string_view id, BulkPlacementDecision decision) {
    return deliver(bulk_mutex_, bulk_, id, std::move(decision));
}

void WsState::clear_pending(RequestId id) {
    // Both senders go before the flag does, so a new request cannot enter while this one's
    // channels are still in the slots.
    drop(decision_mutex_, decision_, id);
    drop(bulk_mutex_, bulk_, id);
    RequestId holder = id;
    // Frees the flag only if this id still holds it; if another request does, the exchange fails
    // and that hold stays.
    holder_.compare_exchange_strong(holder, 0);
}

std::optional<std::string> expected_certificate_serial(const CommandContext& context) {
    if (context.command != command::kEncryptUpload) return std::nullopt;
    const auto* value = member(context.request, "CertificateSerialNumber");
    if (!value || !value->is_string()) return std::nullopt;
    auto serial = trim_white_space(value->get_ref<const std::string&>());
    // A value of spaces alone counts as no serial, while "  0A1B " gives "0A1B".
    if (serial.empty()) return std::nullopt;
    return std::string(serial);
}

void show_ws_popup(BridgeUi& ui) {
    if (ui.show_popup()) ui.notify(kPopupTitle, kPopupBody);
}

util::Status emit_ws_request(BridgeUi& ui, const WsRequestInfo& info) {
    return ui.emit("ws-request", to_json_text(info));
}

// Keys are written in alphabetical order and the id as a JSON string, matching the text form that
// parse_id reads back from an answer.
void emit_ws_result(BridgeUi& ui, RequestId id, bool ok, std::string_view detail) {
    std::string payload = "{\"detail\":";
    util::append_json_string(payload, detail);
    payload += ",\"id\":";
    util::append_json_string(payload, id_text(id));
    payload += ok ? ",\"ok\":true}" : ",\"ok\":false}";
    (void)ui.emit("ws-result", payload);
}

// The id goes out as text, but index, percent and total as plain numbers:
// {"id":"1700000000000","index":0,"name":"a.pdf","percent":45,"phase":"encrypt","total":3}.
void emit_upload_progress(BridgeUi& ui, RequestId id, std::uint64_t index, std::string_view name,
                          std::uint64_t percent, std::string_view phase, std::uint64_t total) {
    std::string payload = "{\"id\":";
    util::append_json_string(payload, id_text(id));
    payload += ",\"index\":" + std::to_string(index) + ",\"name\":";
    util::append_json_string(payload, name);
    payload += ",\"percent\":" + std::to_string(percent) + ",\"phase\":";
    util::append_json_string(payload, phase);
    payload += ",\"total\":" + std::to_string(total) + "}";
    (void)ui.emit("ws-upload-progress", payload);
}

void emit_saved_dir(BridgeUi& ui, RequestId id, std::string_view path) {
    std::string payload = "{\"id\":";
    util::append_json_string(payload, id_text(id));
    payload += ",\"path\":";
    util::append_json_string(payload, path);
    (void)ui.emit("ws-saved-dir", payload + "}");
}

void emit_pades_ready(BridgeUi& ui, RequestId id) {
    std::string payload = "{\"id\":";
    util::append_json_string(payload, id_text(id));
    (void)ui.emit("ws-pades-ready", payload + "}");
}

}  // namespace ws_server
