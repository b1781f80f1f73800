#include "commands/approval.hpp"

#include "pkcs11/pin.hpp"
#include "util/encoding.hpp"

namespace commands {
namespace {

// The request an answer is for: the one it names, else the one the pop-up shows now.
std::optional<std::string> target(const ws_server::WsState& state, std::optional<std::string> id) {
    return id ? std::move(id) : state.shown_id();
}

// The PIN check on the worker pool, on copies: the approval keeps its token
// and PIN for the decision. Built outside the coroutine, since GCC 12
// mis-destroys job objects made inside a coroutine's co_await expression.
boost::asio::awaitable<util::Status> check_pin_on_pool(runtime::Runtime& runtime, const pkcs11::TokenInfo& token,
                                                       const util::SecureString& pin) {
    return runtime.blocking([token, pin] { return pkcs11::check_pin(token, pin); });
}

ws_server::WsDecision approval_decision(Approval& a, std::optional<util::Bytes> stamp) {
    if (!a.cert) return ws_server::ApproveWithoutCert{std::move(a.token), std::move(a.pin)};
    return ws_server::Approve{std::move(a.token), std::move(*a.cert), std::move(a.pin),
                              std::move(a.files), std::move(stamp), a.manual_stamp};
}

}  // namespace

boost::asio::awaitable<Answer> approve_ws_request(runtime::Runtime& runtime, ws_server::WsState& state,
                                                  Approval approval) {
    std::optional<util::Bytes> stamp;
    if (approval.stamp_b64) {
        auto decoded = util::base64_decode(*approval.stamp_b64);
        if (!decoded) co_return util::fail(decoded.error());
        stamp = std::move(*decoded);
    }
    // The approval is bound to this request for good: if it ends during the
    // check and another one begins, the other one never sees this PIN.
    auto id = target(state, std::move(approval.id));
    if (!id || !state.decision_waiting(*id)) co_return nullptr;

    auto checked = co_await check_pin_on_pool(runtime, approval.token, approval.pin);
    if (!checked) co_return util::fail(checked.error());

    // Another answer, or the request's end, may have taken the slot meanwhile;
    // then nothing is sent.
    state.decide(*id, approval_decision(approval, std::move(stamp)));
    co_return nullptr;
}

Answer get_ws_request_details(const ws_server::WsState& state, std::string_view id) {
    auto details = state.details(id);
    if (!details) return nullptr;
    nlohmann::ordered_json out;
    out["data"] = details->data ? nlohmann::ordered_json(*details->data) : nullptr;
    out["certificate_serial"] =
        details->certificate_serial ? nlohmann::ordered_json(*details->certificate_serial) : nullptr;
    return out;
}

boost::asio::awaitable<Answer> reject_ws_request(ws_server::WsState& state, std::optional<std::string> id) {
    if (auto request = target(state, std::move(id))) state.decide(*request, ws_server::Reject{});
    co_return nullptr;
}

boost::asio::awaitable<Answer> submit_bulk_placement(ws_server::WsState& state, signing::pdf::Placement placement,
                                                     std::optional<std::string> stamp_b64,
                                                     std::optional<std::string> id) {
    if (auto request = target(state, std::move(id)))
        state.place(*request, ws_server::SubmitPlacement{std::move(placement), std::move(stamp_b64)});
    co_return nullptr;
}

boost::asio::awaitable<Answer> cancel_bulk_placement(ws_server::WsState& state, std::optional<std::string> id) {
    if (auto request = target(state, std::move(id))) state.place(*request, ws_server::CancelPlacement{});
    co_return nullptr;
}

}  // namespace commands
