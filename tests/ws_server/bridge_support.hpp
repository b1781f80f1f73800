#pragma once
// A running bridge on a loopback port of its own, with the application's side
// replaced by a recorder, for tests that talk to it with real clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "loopback.hpp"
#include "runtime/runtime.hpp"
#include "util/files.hpp"
#include "ws_flows/router.hpp"
#include "ws_server/server.hpp"

namespace kktest {

// Records what the bridge shows and emits; tests wait on it.
class RecordingUi : public ws_server::BridgeUi {
public:
    struct Event {
        std::string name;
        std::string payload;
    };

    bool show_popup() override {
        std::lock_guard lock(mutex_);
        ++popups_;
        return true;
    }
    void notify(const std::string&, const std::string&) override {
        std::lock_guard lock(mutex_);
        ++notifications_;
    }
    util::Status emit(const std::string& event, const std::string& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({event, payload});
        changed_.notify_all();
        return {};
    }

    // Waits until `count` events of that name exist; their payloads. The
    // limit only keeps a broken build from hanging the suite.
    std::vector<std::string> wait_events(const std::string& name, std::size_t count = 1) {
        std::unique_lock lock(mutex_);
        std::vector<std::string> found;
        changed_.wait_for(lock, std::chrono::seconds(120), [&] {
            found.clear();
            for (const auto& e : events_)
                if (e.name == name) found.push_back(e.payload);
            return found.size() >= count;
        });
        return found;
    }
    std::vector<std::string> events(const std::string& name) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> found;
        for (const auto& e : events_)
            if (e.name == name) found.push_back(e.payload);
        return found;
    }
    int popups() {
        std::lock_guard lock(mutex_);
        return popups_;
    }
    int notifications() {
        std::lock_guard lock(mutex_);
        return notifications_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    int popups_ = 0;
    int notifications_ = 0;
};

// The bridge's flows with a certificate check that passes every certificate.
inline ws_server::Handlers handlers_without_revocation() {
    auto h = ws_server::default_handlers();
    h.check_certificate = [](ws_server::Bridge&, const pkcs11::CertInfo&)
        -> boost::asio::awaitable<util::Status> { co_return util::Status{}; };
    return h;
}

class RunningBridge {
public:
    RunningBridge(std::vector<std::string> origins, ws_server::BridgeOptions options = {},
                  ws_server::Handlers handlers = ws_server::default_handlers())
        : ui(std::make_shared<RecordingUi>()),
          bridge(std::make_shared<ws_server::Bridge>(ws_server::Bridge{
              runtime, std::make_shared<ws_server::WsState>(), ui, std::move(origins), options, {}, std::move(handlers)})) {
        // The set-up's services, as the tests need them: the process's temp
        // folder and these workers; no CA list.
        if (auto temp = util::temp::dir()) bridge->services.temp_dir = *temp;
        bridge->services.workers = &runtime.workers();
        int fd = listen_loopback(port);
        bridge->options.port = port;
        server = ws_server::bridge_server(bridge);
        boost::asio::co_spawn(runtime.io(), ws_server::accept_loop(server, fd), boost::asio::detached);
    }

    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/"; }
    ws_server::WsState& state() { return *bridge->state; }

    runtime::Runtime runtime;
    std::shared_ptr<RecordingUi> ui;
    std::shared_ptr<ws_server::Bridge> bridge;
    // The transport's view: its slots and read budget.
    std::shared_ptr<ws_server::Server> server;
    std::uint16_t port = 0;
};

}  // namespace kktest
