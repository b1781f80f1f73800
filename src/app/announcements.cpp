/*
 * Connects the announcement service to the running application. start_announcements builds
 * settings and hooks, creates one shared service, gives it to the application for its commands
 * and, with a feed, also to the loop on the runtime's executor. The hooks keep a reference to the
 * shell, so it must outlive every use of them.
 */
#include "app/announcements.hpp"

#include "announce/application.hpp"
#include "announce/desktop_notification.hpp"
#include "app/peer_trust.hpp"
#include "app/tray_badge.hpp"
#include "config/install_settings.hpp"
#include "shell/shell.hpp"
#include "util/files.hpp"

namespace run {

announce::Hooks announcement_hooks(shell::Shell& shell) {
    return {
        .emit = [&shell](const std::string& payload) { shell.emit_text(announce::kEventName, payload); },
        .show_unread = [](std::uint64_t count) { shell::post_to_main([count] { tray_badge::set(count); }); },
        .notify = [name = shell.context().settings.product_name](const std::string& title, const std::string& body) {
            (void)announce::show_notification(name, title, body);
        },
    };
}

announce::Settings announcement_settings(const std::string& identifier) {
    announce::Settings settings;
    // The installed settings are dereferenced unchecked: config::set_installed must have run
    // first.
    settings.feed_url = config::installed()->announcement_feed_url;
    settings.data_dir = util::app_data_dir(identifier);
    settings.http.ca_file = peer_ca_file();
    return settings;
}

void start_announcements(shell::Shell& shell, runtime::Runtime& runtime, announce::ApplicationService& application) {
    auto settings = announcement_settings(shell.context().settings.identifier);
    // Read before the settings are moved into the service, since a moved-from URL no longer tells
    // whether there was one.
    const bool has_feed = !settings.feed_url.empty();
    auto made = std::make_shared<announce::Service>(
        std::move(settings), announcement_hooks(shell),
        [&runtime](std::move_only_function<void()> job) { return runtime.blocking(std::move(job)); });
    application.install(made);
    if (has_feed) announce::spawn(runtime.io().get_executor(), std::move(made));
}

}  // namespace run
