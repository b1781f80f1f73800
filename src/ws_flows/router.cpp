/*
 * Decides, for each connection, which flow answers an incoming message. A conversation first looks
 * for a waiting PAdES session, then tries the PAdES and enrolment tests on the parsed text, and
 * leaves the rest to the dispatcher. Sessions that span messages live in its two slots, and a
 * time-out or the connection's end clears them up. The flows are reached through the bridge's
 * handler table, which is filled with defaults at the end.
 */
#include "ws_flows/router.hpp"

#include <optional>
#include <string>
#include <utility>

#include "diag/log.hpp"
#include "revocation/check.hpp"
#include "util/json.hpp"
#include "util/page_texts.hpp"
#include "ws_codec/request_text.hpp"
#include "ws_flows/command_numbers.hpp"
#include "ws_flows/dispatch.hpp"
#include "ws_flows/enroll_socket.hpp"
#include "ws_flows/pades.hpp"
#include "ws_flows/portal.hpp"
#include "ws_flows/typed_sign.hpp"

namespace ws_server {

using boost::asio::awaitable;

namespace {

class BridgeConversation final : public Conversation {
public:
    BridgeConversation(std::shared_ptr<Bridge> bridge, std::string origin)
        : bridge_(std::move(bridge)), page_(std::make_shared<Page>(std::move(origin))) {}

    // Only a waiting PAdES session sets a deadline; an open enrolment has none here.
    std::optional<std::chrono::steady_clock::time_point> deadline() const override {
        if (pades_) return pades_->deadline;
        return std::nullopt;
    }

    bool busy() const override { return pades_.has_value() || enroll_.has_value(); }

    awaitable<Reply> message(std::string text, ProgressSender progress) override {
        Bridge& bridge = *bridge_;
        // While a session waits, the next message is taken as phase 2 whatever it says. The slot
        // is emptied before the wait, so closed() cannot end the same session a second time; the
        // reset is needed because a moved-from optional still counts as filled.
        if (pades_) {
            PadesSession session = std::move(*pades_);
            pades_.reset();
            std::string reply = co_await bridge.handlers.pades_phase_two(bridge, std::move(session), text);
            co_return Reply{std::move(reply), false};
        }
        // Logged before parsing, since a successful parse takes the text's storage. Phase-2 texts
        // do not get this far, and their flow logs only the length.
        diag::log("ws", "recv: " + log_text(text, kMessageLogLimit));
        // One strict parse serves every routing test and the dispatcher. It takes
        // the text's storage when it succeeds (a large value then costs its size
        // once); the text is needed only when the parse fails.
        std::optional<nlohmann::json> strict;
        if (auto parsed = util::json::parse_taking(text)) strict.emplace(std::move(*parsed));
        // Null after a failed parse. The dereferences below rely on both routing tests turning
        // null down.
        const nlohmann::json* value = strict ? &*strict : nullptr;
        if (is_pades_request(value)) {
            std::string reply = co_await bridge.handlers.pades_phase_one(bridge, page_, *value, pades_);
            // The flag is true only when phase 1 left a session, so a refused or failed request
            // does not announce a second message.
            co_return Reply{std::move(reply), pades_.has_value()};
        }
        if (auto command = enrollment_command(value)) {
            std::string reply = co_await bridge.handlers.enroll(bridge, *value, *command, page_, enroll_);
            co_return Reply{std::move(reply), *command == command::kEnrollRequest && enroll_.has_value()};
        }
        // From here on "value" must not be used: it points into "strict", which is moved away.
        std::string reply = co_await handle_request(bridge, page_, text, std::move(progress), std::move(strict));
        co_return Reply{std::move(reply), false};
    }

    // Must be called only while a PAdES session waits, that is, when deadline() gave a time; the
    // slot is dereferenced unchecked.
    awaitable<std::string> expired() override {
        Bridge& bridge = *bridge_;
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bridge.options.pades_phase_two_limit);
        diag::log("ws", "pades: no toSign within " + std::to_string(seconds.count()) + "s → timeout");
        PadesSession session = std::move(*pades_);
        pades_.reset();
        emit_ws_result(*bridge.ui, session.id(), false, util::page_texts::kTimeout);
        co_return "{\"error\":\"timeout\"}";  // the session's end lets the busy flag go
    }

    void left() override {
        diag::log("ws", "page gone while its request is answered");
        // This is the same Page object the flows were given, so the shared state can tell whose
        // request has lost its page.
        bridge_->state->page_left(*page_);
    }

    awaitable<void> closed() override {
        Bridge& bridge = *bridge_;
        if (enroll_) {
            diag::report("ws", "[WS] enroll abandoned before Command 9");
            EnrollSession session = std::move(*enroll_);
            enroll_.reset();
            // The ticket is taken out before the session goes to the cleanup. The bridge therefore
            // stays busy until the keys have been dealt with, and the id is still at hand for the
            // result.
            BusyTicket ticket = std::move(session.ticket);
            const std::string_view reason = "abandoned";
            co_await bridge.handlers.cleanup_enroll_keys(bridge, std::move(session), reason);
            emit_ws_result(*bridge.ui, ticket.id(), false, "enroll_incomplete");
        }
        // Nothing was signed yet, so reporting the result is enough; the session's destruction at
        // the end of the block frees the bridge.
        if (pades_) {
            diag::log("ws", "pades abandoned before toSign");
            PadesSession session = std::move(*pades_);
            pades_.reset();
            emit_ws_result(*bridge.ui, session.id(), false, "pades_incomplete");
        }
    }

private:
    std::shared_ptr<Bridge> bridge_;
    std::shared_ptr<Page> page_;
    std::optional<PadesSession> pades_;
    std::optional<EnrollSession> enroll_;
};

// Conversations opened here share one bridge, so a request pending on one connection makes the
// others busy too.
class BridgeRouter final : public Router {
public:
    explicit BridgeRouter(std::shared_ptr<Bridge> bridge) : bridge_(std::move(bridge)) {}
    std::unique_ptr<Conversation> open(std::string origin) override {
        return std::make_unique<BridgeConversation>(bridge_, std::move(origin));
    }

private:
    std::shared_ptr<Bridge> bridge_;
};

}  // namespace

Handlers default_handlers() {
    Handlers h;
    // A wrapper is needed because the revocation check takes the workers, the certificate's DER
    // bytes and the service settings rather than a bridge. PAdES phase 1 calls it after the PIN
    // check.
    h.check_certificate = [](Bridge& bridge, const pkcs11::CertInfo& cert) -> awaitable<util::Status> {
        co_return co_await revocation::check(bridge.runtime.workers(), cert.raw_der, bridge.services.revocation);
    };
    h.sign_request = sign_request;
    h.execute_command = execute_command;
    h.pades_phase_one = pades_phase_one;
    h.pades_phase_two = pades_phase_two;
    h.enroll = enroll;
    h.cleanup_enroll_keys = cleanup_enroll_keys;
    return h;
}

std::shared_ptr<Router> bridge_router(std::shared_ptr<Bridge> bridge) {
    return std::make_shared<BridgeRouter>(std::move(bridge));
}

std::shared_ptr<Server> bridge_server(std::shared_ptr<Bridge> bridge) {
    const ServerOptions& limits = bridge->options;
    // The router holds its own share of the bridge and keeps it alive for as long as the router
    // exists.
    return std::make_shared<Server>(Server{bridge->runtime, limits, bridge->allowed_origins, bridge_router(bridge)});
}

}  // namespace ws_server
