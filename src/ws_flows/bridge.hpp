#pragma once
// The bridge as its flows see it: the limits and durations, the shared state,
// the application's side (pop-up and events), the runtime, and one table of
// handlers, one per request kind, that the router and the dispatcher call.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ops/services.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"
#include "ws_flows/portal_options.hpp"
#include "ws_flows/state.hpp"
#include "ws_server/router.hpp"
#include "ws_server/server.hpp"

namespace ws_server {

struct BridgeOptions : ServerOptions {
    std::chrono::steady_clock::duration decision_limit = std::chrono::seconds(600);
    std::chrono::steady_clock::duration pades_phase_two_limit = std::chrono::seconds(60);
    // The portal exchanges of Commands 3 and 4.
    PortalOptions portal;
};

struct Bridge;

// A typed request after approval: type id, data text, recipient certificate.
struct TypedWork {
    std::string type_id;
    std::string data_text;
    std::optional<std::string> recipient_cert;
};

// The flows behind the router and the dispatcher.
struct Handlers {
    // The certificate check of every approved request.
    std::function<boost::asio::awaitable<util::Status>(Bridge&, const pkcs11::CertInfo&)> check_certificate;
    // Typed request signing: the reply text, or a failure text.
    std::function<boost::asio::awaitable<util::Result<std::string>>(Bridge&, const TypedWork&, const Approve&)>
        sign_request;
    // Portal Commands 1 to 4 after approval.
    std::function<boost::asio::awaitable<util::Result<std::string>>(Bridge&, int command, const nlohmann::json& request,
                                                                    const Approve&, RequestId, ProgressSender)>
        execute_command;
    // PAdES phase 1: fills the slot on approval.
    std::function<boost::asio::awaitable<std::string>(Bridge&, std::shared_ptr<Page> page, const nlohmann::json& request,
                                                      std::optional<PadesSession>& slot)>
        pades_phase_one;
    // PAdES phase 2 with the session taken out of its slot.
    std::function<boost::asio::awaitable<std::string>(Bridge&, PadesSession session, std::string_view text)>
        pades_phase_two;
    // Enrollment Commands 8 and 9.
    std::function<boost::asio::awaitable<std::string>(Bridge&, const nlohmann::json& request, int command,
                                                      std::shared_ptr<Page> page, std::optional<EnrollSession>& slot)>
        enroll;
    // Removes the key objects of an enrollment the page abandoned.
    std::function<boost::asio::awaitable<void>(Bridge&, EnrollSession session, std::string_view reason)>
        cleanup_enroll_keys;
};

// The real flows: typed signing, the portal commands, PAdES, enrollment
// over the socket; the certificate check is revocation::check. Tests swap
// single entries for doubles.
Handlers default_handlers();

struct Bridge {
    runtime::Runtime& runtime;
    std::shared_ptr<WsState> state;
    std::shared_ptr<BridgeUi> ui;
    std::vector<std::string> allowed_origins;
    BridgeOptions options;
    // The signing services every page signature goes through, made once at
    // set-up: the CA list and CRL cache (also for the certificate check),
    // the data folder (the saved stamp), the private temp folder, the workers.
    ops::Services services;
    Handlers handlers = default_handlers();
};

}  // namespace ws_server
