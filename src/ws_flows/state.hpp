#pragma once
// The bridge's shared state: the one record through which a web request that
// waits for the user and the desktop commands that answer it meet.
//
// Every request that enters approval gets an identifier (milliseconds since
// the epoch, strictly increasing within the process) and everything it puts
// into the state is tagged with it: the decision slot, the bulk-placement
// slot, the request shown in the pop-up and the busy flag itself. Decisions
// name the identifier they were made for, so an answer given for one request
// never reaches another, and a request clears only what it stored itself.
//
// Whatever waits for the user belongs to the request shown: a new request in
// the pop-up ends a batch of another that still waits for its placement, and
// when the page of the request shown goes away, the request is withdrawn (its
// waiting channels closed) before the user can answer it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkcs11/cert_info.hpp"
#include "pkcs11/types.hpp"
#include "signing/pdf/placement.hpp"
#include "util/encoding.hpp"
#include "util/result.hpp"
#include "util/secure_buffer.hpp"
#include "ws_flows/one_shot.hpp"

namespace ws_server {

using RequestId = std::uint64_t;
std::string id_text(RequestId id);
std::optional<RequestId> parse_id(std::string_view text);

// The user's answer to a request in the pop-up.
struct Reject {};
struct Approve {
    pkcs11::TokenInfo token;
    pkcs11::CertInfo cert;
    util::SecureString pin;
    std::vector<std::string> files;
    std::optional<util::Bytes> stamp_b64;  // already decoded
    bool manual_stamp = false;
};
struct ApproveWithoutCert {
    pkcs11::TokenInfo token;
    util::SecureString pin;
};
using WsDecision = std::variant<Reject, Approve, ApproveWithoutCert>;

// The user's answer to a bulk signing that waits for a stamp placement.
struct CancelPlacement {};
struct SubmitPlacement {
    signing::pdf::Placement placement;
    std::optional<std::string> stamp_b64;  // as the front-end sent it
};
using BulkPlacementDecision = std::variant<CancelPlacement, SubmitPlacement>;

// The summary of a request in approval: the payload of "ws-request".
struct WsRequestInfo {
    std::string id;
    std::string req_type;
    std::optional<std::string> description;
    std::string data_preview;
    bool has_recipient_cert = false;
    std::optional<std::string> origin;
    std::optional<std::string> reg_id;
    std::optional<std::string> org_reg_id;
    std::optional<std::string> public_key_path;
    std::optional<std::string> upload_path;
    std::optional<std::string> type_id;
    std::optional<std::vector<std::string>> pdf_files;
    std::optional<std::string> stamp;
    std::optional<double> sign_box_w;
    std::optional<double> sign_box_h;
};

// The fifteen keys in declared order, absent values as null.
std::string to_json_text(const WsRequestInfo& info);

// What the dispatcher keeps while the user decides.
struct TypedContext {
    std::string type_id;
    std::string data_text;
    std::optional<std::string> recipient_cert;
};
struct CommandContext {
    nlohmann::json request;
    int command = 0;
};
using WsRequestContext = std::variant<TypedContext, CommandContext>;

// What the pop-up may read of the request it shows beyond the summary, whose
// preview is cut short: a typed request's whole data text, and the serial
// number of the certificate a tender upload insists on.
struct WsRequestDetails {
    std::optional<std::string> data;
    std::optional<std::string> certificate_serial;
};

// The serial a tender upload's "CertificateSerialNumber" names, trimmed; none
// for other requests and for a blank or non-text value (it is not compared).
std::optional<std::string> expected_certificate_serial(const CommandContext& context);

class WsState;

// One connection's page as the requests it sends see it: the origin its
// handshake admitted, and whether it is still connected. The connection's
// conversation and the state's record of the request shown share it.
class Page {
public:
    explicit Page(std::string origin) : origin_(std::move(origin)) {}
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    const std::string& origin() const { return origin_; }
    bool gone() const { return gone_.load(); }

private:
    friend class WsState;
    const std::string origin_;
    std::atomic<bool> gone_{false};  // set by WsState::page_left
};

// The busy flag as one request holds it, from WsState::try_enter. Destroying
// the ticket ends the request's hold: what it stored is dropped and the flag
// let go (WsState::clear_pending), on every path out of a flow, a throw
// included. A two-step flow moves it into its session to keep the bridge busy
// until the second step or the connection's end.
class BusyTicket {
public:
    BusyTicket() = default;
    BusyTicket(BusyTicket&& other) noexcept;
    BusyTicket& operator=(BusyTicket&& other) noexcept;
    BusyTicket(const BusyTicket&) = delete;
    BusyTicket& operator=(const BusyTicket&) = delete;
    ~BusyTicket() { end(); }

    RequestId id() const { return id_; }
    // Whether it still holds the flag.
    explicit operator bool() const { return state_ != nullptr; }
    // Ends the hold now, where the order of events asks for it; the
    // destructor does it otherwise.
    void end();

private:
    friend class WsState;
    BusyTicket(WsState& state, RequestId id) : state_(&state), id_(id) {}

    WsState* state_ = nullptr;  // the state outlives every request it lets in
    RequestId id_ = 0;
};

// The per-connection sessions of the two-step flows (never in WsState); each
// holds the busy flag of its request.
struct PadesSession {
    pkcs11::TokenInfo token;
    pkcs11::CertInfo cert;
    util::SecureString pin;
    std::chrono::steady_clock::time_point deadline;
    BusyTicket ticket;
    RequestId id() const { return ticket.id(); }
};
struct EnrollSession {
    pkcs11::TokenInfo token;
    util::SecureString pin;
    util::Bytes key_id;
    BusyTicket ticket;
    RequestId id() const { return ticket.id(); }
};

class WsState {
public:
    WsState() = default;
    WsState(const WsState&) = delete;
    WsState& operator=(const WsState&) = delete;

    // Enters approval: a fresh identifier, and the busy flag taken for it
    // until the ticket is destroyed. None when another request holds the flag.
    std::optional<BusyTicket> try_enter();
    bool busy() const { return holder_.load() != 0; }

    void set_context(RequestId id, WsRequestContext context);
    // The context stored for `id`, taken out; none when another replaced it.
    std::optional<WsRequestContext> take_context(RequestId id);

    // The pop-up now shows request `id` from `page`. It stays the request
    // shown after it ends, until the next one replaces it: the pop-up keeps it
    // on screen, and the answers that name no request mean it. A batch of
    // another request that waits for its placement ends (its channel closed);
    // when `page` has gone already, `id` is withdrawn at once.
    void set_shown(RequestId id, std::shared_ptr<Page> page);
    std::optional<std::string> shown_id() const;
    // The details of request `id` while the pop-up shows it; none otherwise.
    std::optional<WsRequestDetails> details(std::string_view id) const;

    // `page` has gone. When the request shown is its own, the request is
    // withdrawn: its decision and placement channels close, so no answer the
    // user gives afterwards reaches it.
    void page_left(Page& page);
    // Whether request `id` is the one shown and its page has gone.
    bool page_gone(RequestId id) const;

    // Puts a new decision channel for `id` into the slot (dropping an older
    // sender, whose request then sees its channel closed) and returns its
    // receiving end.
    template <class Executor>
    OneShotReceiver<WsDecision> open_decision(const Executor& executor, RequestId id) {
        return open(decision_mutex_, decision_, executor, id);
    }
    // The same for the stamp placement of batch `id`; only while the pop-up
    // still shows that request and its page is there, else the channel comes
    // back closed.
    template <class Executor>
    OneShotReceiver<BulkPlacementDecision> open_bulk_placement(const Executor& executor, RequestId id) {
        auto channel = one_shot<BulkPlacementDecision>(executor);
        OneShotSender<BulkPlacementDecision> older;
        OneShotSender<BulkPlacementDecision> refused;
        {
            std::lock_guard shown_lock(shown_mutex_);
            std::lock_guard lock(bulk_mutex_);
            if (shown_ && shown_->id == id && !(shown_->page && shown_->page->gone())) {
                older = take(bulk_);
                bulk_ = Slot<BulkPlacementDecision>{id, std::move(channel.first)};
            } else {
                refused = std::move(channel.first);
            }
        }
        return std::move(channel.second);
    }

    // The approval commands' side. Each reaches only the request whose
    // identifier it names; for any other (or none waiting) it sends nothing
    // and answers false, as when no request waits at all.
    bool decision_waiting(std::string_view id) const;
    bool decide(std::string_view id, WsDecision decision);
    bool place(std::string_view id, BulkPlacementDecision decision);

    // Drops what request `id` stored (decision and placement senders) and
    // then lets its busy flag go; entries of other requests stay, and so does
    // the record of the request shown. The end of a BusyTicket; flows never
    // call it themselves.
    void clear_pending(RequestId id);

private:
    // Lock order where two are held: shown, then decision or bulk. Senders
    // taken out under a lock are dropped (their channels closed) after it.
    struct Shown {
        RequestId id;
        std::shared_ptr<Page> page;
    };

    // A slot's sender, tagged with the request that waits on it.
    template <class T>
    struct Slot {
        RequestId id;
        OneShotSender<T> sender;
    };

    template <class T, class Executor>
    static OneShotReceiver<T> open(std::mutex& mutex, std::optional<Slot<T>>& slot, const Executor& executor,
                                   RequestId id) {
        auto channel = one_shot<T>(executor);
        std::lock_guard lock(mutex);
        slot = Slot<T>{id, std::move(channel.first)};
        return std::move(channel.second);
    }

    // Takes the sender out when `id` names its request, then sends.
    template <class T>
    static bool deliver(std::mutex& mutex, std::optional<Slot<T>>& slot, std::string_view id, T value) {
        auto wanted = parse_id(id);
        if (!wanted) return false;
        OneShotSender<T> sender;
        {
            std::lock_guard lock(mutex);
            if (!slot || slot->id != *wanted) return false;
            sender = std::move(slot->sender);
            slot.reset();
        }
        return sender.send(std::move(value));
    }

    // The slot's sender taken out (empty when none, or when `only` names
    // another request); the caller holds the slot's lock.
    template <class T>
    static OneShotSender<T> take(std::optional<Slot<T>>& slot, std::optional<RequestId> only = std::nullopt) {
        if (!slot || (only && slot->id != *only)) return {};
        OneShotSender<T> sender = std::move(slot->sender);
        slot.reset();
        return sender;
    }

    template <class T>
    static void drop(std::mutex& mutex, std::optional<Slot<T>>& slot, RequestId id) {
        OneShotSender<T> dropped;
        std::lock_guard lock(mutex);
        dropped = take(slot, id);
    }

    // Closes what request `id` waits on; the caller holds the shown lock.
    void withdraw_locked(RequestId id, OneShotSender<WsDecision>& decision, OneShotSender<BulkPlacementDecision>& bulk);

    mutable std::mutex context_mutex_;
    std::optional<std::pair<RequestId, WsRequestContext>> context_;
    mutable std::mutex shown_mutex_;
    std::optional<Shown> shown_;
    mutable std::mutex decision_mutex_;
    std::optional<Slot<WsDecision>> decision_;
    std::mutex bulk_mutex_;
    std::optional<Slot<BulkPlacementDecision>> bulk_;
    std::atomic<RequestId> holder_{0};  // 0: free
    std::atomic<RequestId> last_id_{0};
};

// The application's side of the bridge: the pop-up, events and notifications.
// Called from the runtime's threads, never from the GTK main thread.
class BridgeUi {
public:
    virtual ~BridgeUi() = default;
    // Brings the "ws-popup" window to the front; false when there is none.
    virtual bool show_popup() = 0;
    virtual void notify(const std::string& title, const std::string& body) = 0;
    // Sends an event with a JSON payload text to every window.
    virtual util::Status emit(const std::string& event, const std::string& payload_json) = 0;
};

inline constexpr const char* kPopupTitle = "KavrelKey";
inline constexpr const char* kPopupBody = "Гарын үсгийн хүсэлт ирлээ — баталгаажуулна уу.";

// Raises the pop-up and, when it exists, posts the notification.
void show_ws_popup(BridgeUi& ui);
util::Status emit_ws_request(BridgeUi& ui, const WsRequestInfo& info);
// "ws-result" {"detail","id","ok"}; the id tells the pop-up which request ended.
void emit_ws_result(BridgeUi& ui, RequestId id, bool ok, std::string_view detail);
// The other events of a request, each with the request's "id" beside the
// keys the front-end reads; failures are ignored like those of "ws-result".
void emit_upload_progress(BridgeUi& ui, RequestId id, std::uint64_t index, std::string_view name,
                          std::uint64_t percent, std::string_view phase, std::uint64_t total);
void emit_saved_dir(BridgeUi& ui, RequestId id, std::string_view path);
void emit_pades_ready(BridgeUi& ui, RequestId id);

}  // namespace ws_server
