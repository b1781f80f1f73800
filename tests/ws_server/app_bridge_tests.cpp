// The bridge inside the real program, under a private X server: a page's
// version request, the pop-up raised above the other windows for a request
// that needs the user, and closing the pop-up rejecting that request.
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "desktop_session.hpp"
#include "loopback.hpp"
#include "test_support.hpp"

// Declared outside the unnamed namespace, where it would get internal linkage and no longer match
// a definition in another source file.
bool request_window_close(const std::string& display, unsigned long window);

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

const std::string kPage = "https://portal.example.mn";

// Returning a set lets the test find the pop-up as the id that was absent earlier. When no window
// matches, the set is empty and the callers poll again.
std::set<std::string> visible_windows(pid_t pid) {
    auto r = kktest::run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
    std::set<std::string> ids;
    std::istringstream lines(r.output);
    for (std::string id; std::getline(lines, id);)
        if (!id.empty()) ids.insert(id);
    return ids;
}

TEST(AppBridge, VersionPopupAndItsCloseHook) {
    kktest::XServer x;
    kktest::TempDir home;
    const std::uint16_t port = kktest::free_port();
    // The page's origin has to be in the settings before the program starts, for it to be allowed
    // from the first request.
    kktest::write_file(home / "settings.json", "{\"allowed_origins\":[\"" + kPage + "\"]}");
    auto env = kktest::program_env(home.path(), x.display(), port);
    env.push_back("KAVRELKEY_SETTINGS=" + (home / "settings.json").string());
    kktest::ChildProcess app({KK_APP, "--minimized"}, env, home / "app.log");
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
    // Connecting before this log line appears could meet a closed port.
    ASSERT_THAT(app.output_with("[WS] Listening on ws://127.0.0.1:" + std::to_string(port), 120s),
                HasSubstr("[WS] Listening on ws://127.0.0.1:" + std::to_string(port)));

    // The version is answered without the user. 1005 is the WebSocket code for a close that
    // carried no status.
    auto version = kktest::run({"/usr/bin/python3", KK_WS_CLIENT, url, kPage, "{\"Command\":99}"});
    EXPECT_EQ(version.output, "RECV {\"Version\":\"3.0.5\"}\nCLOSED 1005\n");

    // Whatever the program shows before the request (its main window).
    std::set<std::string> before;
    // Up to 1200 tries 100 ms apart, about two minutes. This must finish before the request is
    // sent, or the pop-up could be mistaken for an existing window.
    for (int i = 0; i < 1200 && before.empty(); ++i, std::this_thread::sleep_for(100ms)) before = visible_windows(app.pid());

    kktest::ChildProcess page({"/usr/bin/python3", KK_WS_CLIENT, url, kPage,
                               "{\"type\":\"e457cb50ed64bde0\",\"data\":\"hello\"}"},
                              {}, home / "page.log");
    ASSERT_THAT(app.output_with("popup shown for simple request", 120s), HasSubstr("popup shown for simple request"));
    std::string popup;
    // The log line may come before the window is visible, so the search is repeated until a new id
    // turns up.
    for (int i = 0; i < 1200 && popup.empty(); ++i, std::this_thread::sleep_for(100ms))
        for (const auto& id : visible_windows(app.pid()))
            if (!before.count(id)) popup = id;
    ASSERT_FALSE(popup.empty()) << "no pop-up window appeared";
    EXPECT_THAT(kktest::run({"xprop", "-id", popup, "_NET_WM_STATE"}).output, HasSubstr("_NET_WM_STATE_ABOVE"));

    // Closing it rejects the request it shows.
    ASSERT_TRUE(request_window_close(x.display(), std::stoul(popup, nullptr, 0)));
    // The client has been waiting for its answer since the request, so its exit shows that closing
    // the window settled it.
    EXPECT_EQ(page.wait(), 0);
    EXPECT_EQ(page.output(), "RECV {\"error\":\"user_cancelled\"}\nCLOSED 1005\n");
}

}  // namespace
