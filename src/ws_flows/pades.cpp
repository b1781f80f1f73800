/*
 * Carries one PAdES signature across two messages. Phase 1 checks the request, takes the bridge's
 * busy ticket, waits for the user's decision and checks PIN and certificate, then moves the
 * approval into the caller's slot. Phase 2 receives that session by value, decodes the page's
 * bytes and has the token sign them. The ticket travels inside the session, so no second request
 * gets in between.
 */
#include "ws_flows/pades.hpp"

#include <chrono>
#include <variant>

#include <nlohmann/json.hpp>

#include "diag/log.hpp"
#include "pkcs11/pin.hpp"
#include "util/json.hpp"
#include "util/json_compact.hpp"
#include "util/page_texts.hpp"
#include "ws_codec/request_readers.hpp"
#include "ws_codec/request_text.hpp"
#include "ws_flows/dispatch.hpp"
#include "ws_flows/typed_sign.hpp"

namespace ws_server {

using boost::asio::awaitable;
using nlohmann::json;

namespace {

std::string error_word(std::string_view word) { return util::write_compact(json{{"error", word}}); }

std::string sign_failed(std::string_view detail) {
    return util::write_compact(json{{"detail", detail}, {"error", util::page_texts::kSignFailed}});
}

// What follows the user's approval: the PIN, then the certificate.
awaitable<util::Status> check_approval(Bridge& bridge, const Approve& approval) {
    // The job owns copies of the token and PIN, so it does not lean on the caller's approval while
    // it runs. It is a named local for the g++ 12 reason given in portal.cpp.
    auto job = [token = approval.token, pin = approval.pin] { return pkcs11::verify_pin(token, pin); };
    util::Status pin_ok = co_await bridge.runtime.blocking(std::move(job));
    if (!pin_ok) co_return pin_ok;
    co_return co_await bridge.handlers.check_certificate(bridge, approval.cert);
}

}  // namespace

util::Result<util::Bytes> decode_pades_to_sign(std::string_view text) {
    const auto invalid = [] { return util::fail("invalid_request"); };
    auto value = util::json::parse(text);
    if (!value) return invalid();
    const Json* to_sign = member(*value, "toSign");
    if (!to_sign || !to_sign->is_string()) return invalid();
    auto trimmed = trim_white_space(to_sign->get_ref<const std::string&>());
    // The text cap bounds the decoding work: 16,384 bytes need 5,462 groups of four characters,
    // which is 21,848. Such a text can still decode to 16,386 bytes, so the byte count is checked
    // again after decoding.
    if (trimmed.empty() || trimmed.size() > kMaxToSignText) return invalid();
    auto bytes = util::base64_decode(trimmed);
    if (!bytes || bytes->empty() || bytes->size() > kMaxToSignBytes) return invalid();
    return bytes;
}

// The phase-two deadline is counted from the end of the PIN and certificate checks, so the user's
// thinking time does not shorten it.
awaitable<std::string> pades_phase_one(Bridge& bridge, std::shared_ptr<Page> page, const Json& request,
                                       std::optional<PadesSession>& slot) {
    // Checked before the busy ticket is taken, so a request without a description neither occupies
    // the bridge nor reaches the user.
    const Json* description = member(request, "description");
    if (!description || !description->is_string() ||
        trim_white_space(description->get_ref<const std::string&>()).empty()) {
        diag::log("ws", "→ pades rejected: missing_data");
        co_return error_word("missing_data");
    }
    auto entered = bridge.state->try_enter();
    if (!entered) {
        diag::log("ws", "→ busy (a request is already pending)");
        co_return error_word(util::page_texts::kBusy);
    }
    // As a local, the ticket is given up by each early return below; only success moves it into
    // the session.
    BusyTicket ticket = std::move(*entered);
    const RequestId id = ticket.id();

    WsRequestInfo info;
    info.id = id_text(id);
    info.req_type = "pades";
    info.description = description->get<std::string>();
    info.data_preview = *info.description;
    info.origin = page->origin();
    auto received = co_await await_decision(bridge, ticket, page, std::move(info), bridge.options.decision_limit);
    // Closing and time-out are answered here, so a decision is present when the next line
    // dereferences it.
    if (auto ended = no_decision(bridge, ticket, received)) co_return *ended;
    WsDecision& decision = *received.value;
    if (std::holds_alternative<Reject>(decision)) co_return error_word(util::page_texts::kUserCancelled);
    if (std::holds_alternative<ApproveWithoutCert>(decision)) {
        emit_ws_result(*bridge.ui, id, false, "missing certificate");
        co_return sign_failed("missing certificate");
    }
    auto& approval = std::get<Approve>(decision);
    if (auto checked = co_await check_approval(bridge, approval); !checked) {
        diag::log("ws", "pades phase 1 failed: " + std::string(cut_at_char_boundary(checked.error(), kFailureLogLimit)));
        emit_ws_result(*bridge.ui, id, false, checked.error());
        co_return sign_failed(checked.error());
    }
    // Encoded now because filling the slot moves the certificate out of the approval.
    const std::string certificate = util::base64_encode(approval.cert.raw_der);
    emit_pades_ready(*bridge.ui, id);
    // The session keeps the busy flag: phase 2, its deadline or the connection's end lets it go.
    slot = PadesSession{std::move(approval.token), std::move(approval.cert), std::move(approval.pin),
                        std::chrono::steady_clock::now() + bridge.options.pades_phase_two_limit, std::move(ticket)};
    co_return util::write_compact(json{{"certificate", certificate}, {"status", "ready"}});
}

// The session is used up whatever the outcome: after a bad text or a failed signing the page has
// to begin again with phase 1.
awaitable<std::string> pades_phase_two(Bridge& bridge, PadesSession session, std::string_view text) {
    diag::log("ws", "recv: pades phase 2 (" + std::to_string(text.size()) + " chars)");
    std::string reply;
    std::string detail;
    if (auto bytes = decode_pades_to_sign(text); !bytes) {
        detail = bytes.error();
        reply = error_word(bytes.error());
    } else {
        diag::log("ws", "pades: signing " + std::to_string(bytes->size()) + " bytes");
        auto signature = co_await sign_with_token(bridge, session.token, session.cert, session.pin, *bytes);
        if (!signature) {
            detail = signature.error();
            reply = sign_failed(signature.error());
        } else {
            reply = util::write_compact(json{{"certificate", util::base64_encode(session.cert.raw_der)},
                                             {"signature", util::base64_encode(*signature)},
                                             {"status", "success"}});
        }
    }
    // An empty detail stands for success. The session is still alive here, so the bridge remains
    // busy until the result has been reported.
    emit_ws_result(*bridge.ui, session.id(), detail.empty(), detail);
    co_return reply;  // the session's end lets the busy flag go
}

}  // namespace ws_server
