#include "app/addons.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "shell/shell.hpp"

namespace run {

namespace {

using nlohmann::json;

// What one check found and what one download verified, for the calls that follow.
struct UpdaterState {
    updater::Config config;
    std::mutex mutex;
    std::optional<updater::Release> release;
    std::optional<updater::VerifiedPackage> package;
};

json describe(const updater::Release& release, const updater::Config& config) {
    return {{"version", release.version},
            {"currentVersion", config.current_version},
            {"date", release.pub_date ? json(*release.pub_date) : json(nullptr)},
            {"body", release.notes ? json(*release.notes) : json(nullptr)}};
}

// Runs `job` on the worker pool and answers with its result, or with the
// join-failure text when it ends without one.
void off_main(runtime::Workers& workers, shell::Reply reply, std::function<util::Result<json>()> job) {
    workers.run_then(std::move(job), [reply = std::move(reply)](util::Result<json> result) { reply.send(std::move(result)); });
}

}  // namespace

updater::Config updater_config(const json& settings, const std::string& version) {
    updater::Config config;
    config.current_version = version;
    if (auto it = settings.find("endpoints"); it != settings.end() && it->is_array())
        for (const auto& e : *it)
            if (e.is_string()) config.endpoints.push_back(e.get<std::string>());
    if (auto it = settings.find("pubkey"); it != settings.end() && it->is_string()) config.pubkey = it->get<std::string>();
    return config;
}

void register_updater(shell::Shell& shell, updater::Config config, runtime::Workers& workers) {
    auto state = std::make_shared<UpdaterState>();
    state->config = std::move(config);

    auto checked_release = [state]() -> util::Result<updater::Release> {
        std::lock_guard lock(state->mutex);
        if (!state->release) return util::fail("no update is available; check for one first");
        return *state->release;
    };
    // The bytes received reach every page as "update-progress", at most ten
    // times a second and once at the end.
    auto download = [state, checked_release, &shell]() -> util::Status {
        auto release = checked_release();
        if (!release) return util::fail(release.error());
        auto last = std::chrono::steady_clock::time_point{};
        auto package = updater::download(
            *release, state->config, [&](std::uint64_t received, std::optional<std::uint64_t> total) {
                const auto now = std::chrono::steady_clock::now();
                if (now - last < std::chrono::milliseconds(100) && received != total) return;
                last = now;
                shell.emit(std::string(kUpdateProgressEvent),
                           {{"received", received}, {"total", total ? nlohmann::json(*total) : nlohmann::json(nullptr)}});
            });
        if (!package) return util::fail(package.error());
        std::lock_guard lock(state->mutex);
        state->package.emplace(std::move(*package));
        return {};
    };
    auto install = [state]() -> util::Status {
        std::lock_guard lock(state->mutex);
        if (!state->package) return util::fail("no verified update has been downloaded");
        return updater::install(*state->package);
    };
    auto as_json = [](util::Status s) -> util::Result<json> {
        if (!s) return util::fail(s.error());
        return json(nullptr);
    };

    shell::Service service;
    service["check"] = [state, &workers](const shell::Invocation&, shell::Reply reply) {
        off_main(workers, std::move(reply), [state]() -> util::Result<json> {
            auto found = updater::check(state->config);
            if (!found) return util::fail(found.error());
            std::lock_guard lock(state->mutex);
            state->release = *found;
            state->package.reset();
            if (!*found) return json(nullptr);
            return describe(**found, state->config);
        });
    };
    service["download"] = [download, as_json, &workers](const shell::Invocation&, shell::Reply reply) {
        off_main(workers, std::move(reply), [=] { return as_json(download()); });
    };
    service["install"] = [install, as_json, &workers](const shell::Invocation&, shell::Reply reply) {
        off_main(workers, std::move(reply), [=] { return as_json(install()); });
    };
    service["download_and_install"] = [download, install, as_json, &workers](const shell::Invocation&, shell::Reply reply) {
        off_main(workers, std::move(reply), [=]() -> util::Result<json> {
            if (auto d = download(); !d) return util::fail(d.error());
            return as_json(install());
        });
    };
    shell.register_service("updater", std::move(service));
}

}  // namespace run
