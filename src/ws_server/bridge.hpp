#pragma once
// The bridge as the connection tasks and the request handlers see it: the
// limits and durations, the shared state, the application's side (pop-up and
// events), the runtime, and one table of handlers, one per request kind.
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
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <nlohmann/json.hpp>

#include "revocation/options.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"
#include "ws_server/state.hpp"

namespace ws_server {

struct BridgeOptions {
    std::uint16_t port = 59001;
    std::chrono::steady_clock::duration decision_limit = std::chrono::seconds(600);
    std::chrono::steady_clock::duration pades_phase_two_limit = std::chrono::seconds(60);
    // A client that has not completed its upgrade by then is dropped.
    std::chrono::steady_clock::duration handshake_limit = std::chrono::seconds(10);
    std::size_t max_upgrade_request = 16 * 1024;
    std::size_t max_connections = 1024;
    std::uint64_t max_frame = std::uint64_t{16} << 20;
    std::uint64_t max_message = std::uint64_t{64} << 20;
    // The longest pause after the system runs out of descriptors or memory.
    std::chrono::milliseconds accept_backoff_max{1000};
};

// The texts a dispatched request streams to its page before its reply. Any
// thread may send; the queue has no bound.
struct ProgressItem {
    bool done = false;
    std::string text;
};
using ProgressChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ProgressItem)>;

class ProgressSender {
public:
    ProgressSender() = default;
    explicit ProgressSender(std::shared_ptr<ProgressChannel> channel) : channel_(std::move(channel)) {}
    void send(std::string text) const {
        if (channel_) channel_->try_send(boost::system::error_code{}, ProgressItem{false, std::move(text)});
    }

private:
    std::shared_ptr<ProgressChannel> channel_;
};

struct Bridge;

// A typed request after approval: type id, data text, recipient certificate.
struct TypedWork {
    std::string type_id;
    std::string data_text;
    std::optional<std::string> recipient_cert;
};

// The flows behind the dispatcher and the connection task. Each one that a
// build does not have yet keeps its stub (see default_handlers).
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
    std::function<boost::asio::awaitable<std::string>(Bridge&, std::string origin, const nlohmann::json& request,
                                                      std::optional<PadesSession>& slot)>
        pades_phase_one;
    // PAdES phase 2 with the session taken out of its slot.
    std::function<boost::asio::awaitable<std::string>(Bridge&, PadesSession session, std::string_view text)>
        pades_phase_two;
    // Enrollment Commands 8 and 9.
    std::function<boost::asio::awaitable<std::string>(Bridge&, const nlohmann::json& request, int command,
                                                      std::string origin, std::optional<EnrollSession>& slot)>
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
    revocation::CheckOptions revocation;  // for the default certificate check
    Handlers handlers = default_handlers();
    // The application data folder (the saved stamp); none without a home folder.
    std::optional<std::filesystem::path> data_dir{};
};

}  // namespace ws_server
