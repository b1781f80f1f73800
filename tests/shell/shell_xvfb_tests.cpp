// Real windows and web views under Xvfb: sizes and hints as the X server sees
// them (xwininfo, xprop), and a page from our scheme calling invoke() and
// receiving events. Leaves a screenshot in the build folder.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "config/app_context.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/shell.hpp"
#include "test_support.hpp"
#include "util/version.hpp"

// Xlib's macros (Status, None, Bool) would clash with the names above.
#include <gdk/gdkx.h>
#undef Status
#undef None
#undef Bool

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs the main loop until `done` holds or the time is up.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // zero limit. A slow `done` can overrun the limit, since time is only checked between rounds.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // FALSE makes each iteration non-blocking: everything ready is dispatched, then the short
        // sleep keeps the wait from using a full core.
        while (g_main_context_iteration(nullptr, FALSE)) {}
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The condition never holds, so this runs for the full time. Unlike a plain sleep it keeps GTK and
// WebKit callbacks going.
void spin_for(std::chrono::milliseconds time) {
    spin_until([] { return false; }, time);
}

// Needs a realized widget: GTK has no GdkWindow, and so no X id, before that. The tests call it on
// windows that are still hidden.
std::string xid_of(shell::Window& w) {
    return std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w.gtk()))));
}

struct Geometry {
    int width = 0, height = 0, x = 0, y = 0;
    bool mapped = false;
};

Geometry xwininfo(shell::Window& w) {
    // xwininfo asks over its own X connection. The sync makes the server process our queued
    // requests first, or it could answer with the state before them.
    gdk_display_sync(gdk_display_get_default());
    auto out = kktest::run({"xwininfo", "-id", xid_of(w)}).output;
    // Reads one number from the text, e.g. "Width: 380" gives 380. The sign is accepted because a
    // position can lie left of or above the screen; a missing field gives -1.
    auto field = [&](const char* name) {
        std::smatch m;
        std::regex re(std::string(name) + ":\\s+(-?\\d+)");
        return std::regex_search(out, m, re) ? std::stoi(m[1]) : -1;
    };
    return {field("Width"), field("Height"), field("Absolute upper-left X"),
            field("Absolute upper-left Y"), out.find("IsViewable") != std::string::npos};
}

// A private desktop: its default https handler appends each URL to a file.
kktest::TempDir& desktop_home() {
    // Made on first use, which main() triggers before any test. It is therefore built before the
    // Probe and destroyed after it.
    static kktest::TempDir dir;
    return dir;
}
std::filesystem::path opened_log() { return desktop_home() / "opened.txt"; }

// Must run before GTK starts: GLib reads the XDG folders from the environment once and keeps them.
void make_private_desktop() {
    auto& home = desktop_home();
    std::filesystem::create_directories(home / "data/applications");
    std::filesystem::create_directories(home / "config");
    kktest::write_file(home / "opener.sh",
                       "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_log().string() + "'\n");
    // Replaces the mode with 0700. The execute bit matters because the desktop entry runs the
    // script directly.
    std::filesystem::permissions(home / "opener.sh", std::filesystem::perms::owner_all);
    // GIO puts the URL in place of %u, and the script sees it as $1. NoDisplay only hides the
    // entry from menus; it can still be a handler.
    kktest::write_file(home / "data/applications/kk-probe-opener.desktop",
                       "[Desktop Entry]\nType=Application\nName=Probe opener\nExec=" +
                           (home / "opener.sh").string() +
                           " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n");
    kktest::write_file(home / "config/mimeapps.list",
                       "[Default Applications]\nx-scheme-handler/https=kk-probe-opener.desktop\n");
    // The child processes inherit these too. Changing the environment is not thread-safe, so it is
    // done before other threads start.
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
}

// One application for the whole suite: the configured windows plus the
// port-error window, all showing the probe page.
struct Probe {
    // Declared before `app`, which is built from it, so it is destroyed after `app`.
    config::ApplicationContext context;
    std::unique_ptr<shell::Shell> app;
    std::mutex mutex;
    // Guarded by `mutex` and never cleared, so the tests wait for running totals over the whole
    // run.
    std::vector<json> reports;

    // Commands are registered before any window exists, so a page can't call one too early.
    Probe() {
        auto assets = config::AssetStore::from_pack(shell::embedded_asset_pack());
        EXPECT_TRUE(assets) << assets.error();
        context = config::build_application_context(std::move(*assets), config::InstallSettings{});
        app = std::make_unique<shell::Shell>(context);
        app->register_command("probe_report", [this](const shell::Invocation& call, shell::Reply reply) {
            std::lock_guard lock(mutex);
            reports.push_back(call.args);
            reply.ok();
        });
        app->register_command("probe_async", [](const shell::Invocation& call, shell::Reply reply) {
            int n = call.args.value("n", 0);
            // The handler returns before the answer is ready, so the thread takes its own copy of
            // `reply`. With n = 41 the page gets 42, and the 43 sent after it is ignored.
            std::thread([reply, n] {
                std::this_thread::sleep_for(50ms);
                reply.ok(n + 1);
                reply.ok(n + 2);  // only the first answer counts
            }).detach();
        });
        // Never answers: the page still hears back.
        app->register_command("probe_drop", [](const shell::Invocation&, shell::Reply) {});
        app->create_configured_windows();
        config::WindowSpec port_error;
        port_error.label = "port-error";
        port_error.width = 440;
        port_error.height = 440;
        // The script sets a global that this page alone should see; the page sends it back as
        // "portError".
        app->create_window(port_error,
                           "window.__KAVREL_PORT_ERROR__ = { kind: \"in_use\", port: 59001 };");
        // Sent before the page has loaded: it waits for the page.
        app->emit_to("port-error", "probe-ping", {{"early", true}});
    }

    std::vector<json> reports_of(const std::string& stage) {
        // The lock covers only the copying. Callers get a snapshot they can walk while more
        // reports arrive.
        std::lock_guard lock(mutex);
        std::vector<json> out;
        for (const auto& r : reports)
            if (r.value("stage", "") == stage) out.push_back(r);
        return out;
    }
};

// Built on the first call, which needs shell::init() to have succeeded. All tests share it, so
// window state and reports carry over from one to the next.
Probe& probe() {
    static Probe p;
    return p;
}

// Has to be the first test to show the windows, as it starts by checking that they are hidden.
TEST(ShellWindows, ConfiguredSizesHintsAndCentring) {
    auto& app = *probe().app;
    auto* main = app.window("main");
    auto* popup = app.window("ws-popup");
    ASSERT_TRUE(main && popup && app.window("port-error"));

    // Created hidden.
    EXPECT_FALSE(xwininfo(*main).mapped);
    EXPECT_FALSE(xwininfo(*popup).mapped);

    main->show();
    popup->show();
    ASSERT_TRUE(spin_until([&] { return xwininfo(*main).mapped && xwininfo(*popup).mapped; }));
    // Mapped first, moved into place right after: wait for the final geometry.
    spin_until([&] {
        auto m = xwininfo(*main), p = xwininfo(*popup);
        return m.height == 500 && p.height == 540 && p.x == (1280 - 380) / 2;
    }, 5s);
    auto m = xwininfo(*main), p = xwininfo(*popup);
    EXPECT_EQ(std::tuple(m.width, m.height), std::tuple(380, 500));
    EXPECT_EQ(std::tuple(p.width, p.height), std::tuple(380, 540));
    // Centred on the 1280 x 1024 screen.
    EXPECT_EQ(std::tuple(p.x, p.y), std::tuple((1280 - 380) / 2, (1024 - 540) / 2));

    // What the set-up does with "main".
    main->set_size(380, 540);
    // Centring must use the new height: 540 gives y = (1024 - 540) / 2 = 242, while the old 500
    // would give 262.
    main->center();
    ASSERT_TRUE(spin_until([&] { return xwininfo(*main).height == 540; }, 5s));
    m = xwininfo(*main);
    EXPECT_EQ(std::tuple(m.width, m.height, m.x, m.y),
              std::tuple(380, 540, (1280 - 380) / 2, (1024 - 540) / 2));

    auto popup_props = kktest::run({"xprop", "-id", xid_of(*popup)}).output;
    EXPECT_NE(popup_props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << popup_props;
    EXPECT_NE(popup_props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos);
    // "main" is the counterpart: it must lack both states that the popup has.
    auto main_props = kktest::run({"xprop", "-id", xid_of(*main)}).output;
    EXPECT_EQ(main_props.find("_NET_WM_STATE_ABOVE"), std::string::npos);
    EXPECT_EQ(main_props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos);
    EXPECT_NE(main_props.find("WM_NAME(UTF8_STRING) = \"KavrelKey\""), std::string::npos);
    // Fixed size: minimum equals maximum in the size hints.
    EXPECT_NE(main_props.find("program specified minimum size: 380 by 540"), std::string::npos)
        << main_props;
    EXPECT_NE(main_props.find("program specified maximum size: 380 by 540"), std::string::npos);
    // The default window icon: 32 x 32.
    EXPECT_NE(main_props.find("_NET_WM_ICON(CARDINAL) = \tIcon (32 x 32)"), std::string::npos);

    // A close request hides the window unless the application lets it close.
    popup->request_close();
    ASSERT_TRUE(spin_until([&] { return !xwininfo(*popup).mapped; }, 5s));
    EXPECT_NE(app.window("ws-popup"), nullptr);
    popup->show();
}

TEST(ShellBridge, PageInvokesCommandsAndReceivesEvents) {
    auto& p = probe();
    // One report from each of the three windows. This is an ASSERT because the loop below would
    // check nothing if the list were empty.
    ASSERT_TRUE(spin_until([&] { return p.reports_of("ready").size() == 3; }, 60s))
        << "pages reporting: " << p.reports_of("ready").size();

    for (const auto& r : p.reports_of("ready")) {
        // Reading a const json by key requires the key to exist, so the page must send every field
        // read here.
        std::string label = r["label"];
        SCOPED_TRACE(label);
        EXPECT_EQ(r["version"], std::string(util::kVersion));
        EXPECT_EQ(r["refused"], "Command plugin:window|set_title not allowed by ACL");
        EXPECT_EQ(r["notFound"], "Command no_such_command not found");
        EXPECT_EQ(r["late"], 42);            // answered from a worker thread
        EXPECT_EQ(r["dropped"], "Command probe_drop returned no answer");
        EXPECT_EQ(r["inline"], false);       // the policy blocks inline scripts
        EXPECT_EQ(r["windowOpened"], false); // no new windows
        EXPECT_TRUE(r["openedUrl"].is_null()) << r["openedUrl"];
        EXPECT_EQ(r["fileRefused"], "Not allowed to open url file:///etc/passwd");
        EXPECT_EQ(r["pathRefused"], "Command plugin:opener|open_path not allowed by ACL");
        EXPECT_EQ(r["deepError"], "invalid invoke message");
        if (label == "port-error") {
            EXPECT_EQ(r["portError"], (json{{"kind", "in_use"}, {"port", 59001}}));
        } else {
            EXPECT_TRUE(r["portError"].is_null());
        }
    }

    // The opener reached the desktop's default https handler through GIO.
    const std::string three_opened =
        "https://example.org/kk-probe\nhttps://example.org/kk-probe\nhttps://example.org/kk-probe\n";
    // The handler is a separate process, so its output arrives late. Each line is 28 characters
    // plus a newline, 3 x 29 = 87 bytes in all. The exact comparison afterwards also catches extra
    // lines.
    spin_until([&] {
        return std::filesystem::exists(opened_log()) && kktest::read_file(opened_log()).size() >= three_opened.size();
    }, 10s);
    EXPECT_EQ(kktest::read_file(opened_log()),
              "https://example.org/kk-probe\nhttps://example.org/kk-probe\nhttps://example.org/kk-probe\n");

    // Only the event queued in the Probe constructor has been sent so far, and to one window.
    ASSERT_TRUE(spin_until([&] { return p.reports_of("event").size() == 1; }, 20s));
    EXPECT_EQ(p.reports_of("event")[0]["label"], "port-error");
    EXPECT_EQ(p.reports_of("event")[0]["payload"], (json{{"early", true}}));

    json payload = {{"n", 7}, {"text", "<b>not markup</b> Монгол"}};
    // join() blocks the main loop's thread, so emit() must return without waiting for that loop.
    // Delivery happens in the spin below: 1 earlier event + 3 pages = 4.
    std::thread([&] { p.app->emit("probe-ping", payload); }).join();
    ASSERT_TRUE(spin_until([&] { return p.reports_of("event").size() == 4; }, 20s));
    for (const auto& r : p.reports_of("event")) {
        if (r["payload"] == json{{"early", true}}) continue;
        EXPECT_EQ(r["payload"], payload);
    }

    // Sent to "main" only. A later broadcast marks the end: each page hears
    // events in order, so a page that had wrongly got the first has it by then.
    p.app->emit_to("main", "probe-ping", {{"n", 8}});
    p.app->emit("probe-ping", {{"n", 9}});
    // 4 so far, 1 for "main" alone and 3 for the broadcast make 8.
    ASSERT_TRUE(spin_until([&] { return p.reports_of("event").size() == 8; }, 20s));
    std::vector<std::string> heard_eight;
    for (const auto& r : p.reports_of("event"))
        if (r["payload"] == json{{"n", 8}}) heard_eight.push_back(r["label"]);
    EXPECT_EQ(heard_eight, std::vector<std::string>{"main"});

    // Navigation away from our origin is refused.
    auto* main = p.app->window("main");
    // Tried both from inside the page and from the host side below. No callback is given, so
    // nothing reports the outcome.
    webkit_web_view_evaluate_javascript(main->webview(), "location.href = 'https://example.org/x'",
                                        -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    webkit_web_view_load_uri(main->webview(), "file:///etc/passwd");
    // A refused navigation gives no signal to wait for here, so allow a fixed time in which a
    // wrong one would show up in the URI.
    spin_for(1s);
    EXPECT_STREQ(webkit_web_view_get_uri(main->webview()), "kavrel://localhost/index.html");

    spin_for(300ms);
    auto shot = std::string(KK_ARTEFACT_DIR) + "/shell_probe.png";
    auto taken = kktest::run({"import", "-window", "root", shot});
    EXPECT_EQ(taken.exit_code, 0) << taken.output;
    EXPECT_TRUE(std::filesystem::file_size(shot) > 1000);
}

// By default GoogleTest runs a suite's tests together, so this one comes before the ShellBridge
// test although it stands after it.
TEST(ShellWindows, HugeSizeIsClampedToTheWorkArea) {
    auto* popup = probe().app->window("ws-popup");
    ASSERT_NE(popup, nullptr);
    popup->show();
    popup->set_size(30000, 30000);
    ASSERT_TRUE(spin_until([&] { return xwininfo(*popup).width > 380; }, 10s));
    auto g = xwininfo(*popup);
    EXPECT_LE(g.width, 1280);
    EXPECT_LE(g.height, 1024);
    // The window is shared, so put its configured size back for later tests.
    popup->set_size(380, 540);
}

TEST(ShellWindows, WebKitKeepsItsDataInThePrivateDataFolder) {
    // Called for its effect: if this test runs alone, nothing else has created the web views yet.
    probe();
    const auto data = desktop_home() / "data";
    for (const char* name : {"webkit", "webkit-cache"}) {
        auto folder = data / "mn.kavrel.kavrelkey" / name;
        ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
        // The mask drops the special bits, so exactly 0700 is required: no access for group or
        // others.
        EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
    }
    // WebKitGTK by default names its folders after the program; neither of those may appear.
    EXPECT_FALSE(std::filesystem::exists(data / "shell_xvfb_tests"));
    EXPECT_FALSE(std::filesystem::exists(desktop_home() / "cache/shell_xvfb_tests"));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // GoogleTest has already taken its own flags out of argv, and the private desktop must be in
    // place before shell::init().
    make_private_desktop();
    if (auto display = shell::init(argc, argv); !display) {
        std::fprintf(stderr, "%s\n", display.error().c_str());
        return 1;
    }
    return RUN_ALL_TESTS();
}
