#pragma once
// The announcement service as the application runs it: its hooks wired to
// the windows, the tray badge and the desktop's notifications, and its loop
// on the runtime when the installation names a feed.
#include <memory>

#include "announce/application.hpp"
#include "announce/service.hpp"
#include "runtime/runtime.hpp"

namespace shell {
class Shell;
}

namespace run {

// The hooks into this application: "announcement" to every window with the
// payload text as the service wrote it, the unread count to the tray badge
// on the GTK thread, and notifications under the product name.
announce::Hooks announcement_hooks(shell::Shell& shell);

// The service's settings from the installation's: its feed URL, the data
// folder for the notified store, the trust anchors of peer_ca_file().
announce::Settings announcement_settings(const std::string& identifier);

// Makes the application's one service, installs it in `application` for the
// commands (announce/application.hpp) and, when the installation names a feed, starts
// its loop on the runtime. Without a feed the service is still there: the
// commands answer an empty list and the badge follows the count.
void start_announcements(shell::Shell& shell, runtime::Runtime& runtime, announce::ApplicationService& application);

}  // namespace run
