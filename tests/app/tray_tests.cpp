// The tray icon as a desktop's tray sees it: a fake StatusNotifierWatcher and
// host (tests/peers/sni_fake.py, python3-dbus) on a private session bus reads
// the item's menu, tooltip and icon pixels and chooses menu items; the
// program's windows live on a private X server.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "announce/application.hpp"
#include "app/announcements.hpp"
#include "app/hooks.hpp"
#include "app/tray_badge.hpp"
#include "child_process.hpp"
#include "desktop_session.hpp"
#include "loopback.hpp"
#include "config/app_context.hpp"
#include "shell/shell.hpp"
#include "shell/status_notifier.hpp"
#include "runtime/runtime.hpp"
#include "startup/instance_lock.hpp"
#include "startup/port_reservation.hpp"
#include "test_support.hpp"

bool request_window_close(const std::string& display, unsigned long window);

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kktest::ChildProcess;
using nlohmann::json;

const std::string kShow = "Харуулах", kHide = "Нуух", kQuit = "Гарах";

struct Pixel {
    int r, g, b, a;
    bool operator==(const Pixel&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Pixel& p) {
    return os << "(" << p.r << "," << p.g << "," << p.b << "," << p.a << ")";
}

// One pixmap as the host decoded it to RGBA.
struct Image {
    int width = 0, height = 0;
    util::Bytes rgba;
    Pixel at(int x, int y) const {
        const auto* p = &rgba[(std::size_t(y) * width + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
};

struct ItemLook {
    std::string tooltip;
    Image icon;
};

ItemLook parse_props(const std::string& text) {
    json props = json::parse(text, nullptr, false);
    if (!props.is_object() || props["pixmaps"].empty()) {
        ADD_FAILURE() << "no icon from the host: " << text;
        return {};
    }
    ItemLook look{props["tooltip"], {props["pixmaps"][0]["width"], props["pixmaps"][0]["height"], {}}};
    std::string hex = props["pixmaps"][0]["rgba"];
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) look.icon.rgba.push_back(std::uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return look;
}

std::vector<std::string> fake_argv(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", KK_SNI_FAKE});
    return args;
}

// The fake tray, once it owns its names.
std::unique_ptr<ChildProcess> start_fake_watcher(std::vector<std::string> args, const std::vector<std::string>& env,
                                                 const fs::path& log) {
    args.insert(args.begin(), "watcher");
    auto watcher = std::make_unique<ChildProcess>(fake_argv(args), env, log);
    EXPECT_NE(watcher->output_with("ready\n", 30s).find("ready\n"), std::string::npos) << watcher->output();
    return watcher;
}

// The badge's reference pixels on a fully opaque icon, by tint.
void expect_badge(const Image& badge, tray_badge::Rgba tint) {
    ASSERT_EQ(badge.width, 36);
    ASSERT_EQ(badge.height, 36);
    const bool dark = tint.r == 255;
    EXPECT_EQ(badge.at(29, 29), (Pixel{221, 67, 56, 255}));
    EXPECT_EQ(badge.at(33, 29), dark ? (Pixel{230, 116, 108, 188}) : (Pixel{163, 49, 41, 188}));
    EXPECT_EQ(badge.at(34, 29), (Pixel{tint.r, tint.g, tint.b, 0}));  // the gap
    EXPECT_EQ(badge.at(35, 29), (Pixel{tint.r, tint.g, tint.b, 124}));  // the ring's fading edge
    EXPECT_EQ(badge.at(23, 29), (Pixel{tint.r, tint.g, tint.b, 217}));  // the icon itself
}

// The plain icon: the tray image in the tint, with the key cut out of it.
void expect_plain(const Image& icon, tray_badge::Rgba tint) {
    ASSERT_EQ(icon.width, 256);
    ASSERT_EQ(icon.height, 256);
    EXPECT_EQ(icon.at(240, 128), (Pixel{tint.r, tint.g, tint.b, 217}));
    EXPECT_EQ(icon.at(88, 122).a, 0);
    EXPECT_EQ(icon.at(0, 0).a, 0);
}

TEST(TrayBadgeImage, ReferencePixelsOnBothTints) {
    const std::vector<std::uint8_t> opaque(256 * 256 * 4, 255);
    for (auto tint : {tray_badge::kLightTint, tray_badge::kDarkTint}) {
        SCOPED_TRACE(tint.r == 255 ? "dark" : "light");
        expect_badge({36, 36, tray_badge::render_badge_icon(256, 256, opaque, tint)}, tint);
        expect_badge({36, 36, tray_badge::render_badge_icon(256, 256, tray_badge::tray_image(), tint)}, tint);
    }
}

// A 252-pixel source makes 7 x 7 blocks: their alphas are averaged with the
// remainder dropped, then scaled by the tint.
TEST(TrayBadgeImage, BoxAverageDropsTheRemainder) {
    std::vector<std::uint8_t> source(252 * 252 * 4, 0);
    int left = 10000;
    for (int i = 0; i < 49; ++i) {  // block (0, 0): 49 alphas summing to 10,000
        int a = std::min(left, 255);
        source[(std::size_t(i / 7) * 252 + i % 7) * 4 + 3] = std::uint8_t(a);
        left -= a;
    }
    ASSERT_EQ(left, 0);
    auto badge = tray_badge::render_badge_icon(252, 252, source, tray_badge::kLightTint);
    EXPECT_EQ(badge.size(), 5184u);
    EXPECT_EQ(badge[3], 173);
}

TEST(TrayBadgeImage, TooltipTexts) {
    EXPECT_EQ(tray_badge::tooltip(0), "KavrelKey");
    EXPECT_EQ(tray_badge::tooltip(1), "KavrelKey \u2014 1 шинэ мэдэгдэл");
    EXPECT_EQ(tray_badge::tooltip(12), "KavrelKey \u2014 12 шинэ мэдэгдэл");
}

// This process serves the item itself, so its main context must run while
// the host asks: peers are started without blocking and the context turns
// until they end.
class BadgeOnTheBus : public testing::Test {
protected:
    kktest::SessionBus bus;
    kktest::TempDir dir;

    std::unique_ptr<ChildProcess> start_watcher(std::vector<std::string> args, const std::string& name) {
        return start_fake_watcher(std::move(args), environment(), dir / name);
    }

    static std::vector<std::string> environment() {
        return {"PATH=/usr/bin:/bin", std::string("DBUS_SESSION_BUS_ADDRESS=") + std::getenv("DBUS_SESSION_BUS_ADDRESS")};
    }

    // Turns the main context until `done` holds or `limit` passes.
    static bool serve_until(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    ItemLook host_reads() {
        fs::path out = dir / "props.json";
        ChildProcess props(fake_argv({"props"}), environment(), out);
        int status = -1;
        EXPECT_TRUE(serve_until([&] { return props.wait_for(1ms, status); }));
        EXPECT_EQ(status, 0);
        return parse_props(kktest::read_file(out));
    }
};

TEST_F(BadgeOnTheBus, CountsShowOnTheIconAndTooltipForLightAndDarkPanels) {
    auto light = start_watcher({"--scheme", "2"}, "watcher-light.log");  // the portal asks for a light look
    shell::TraySettings settings{"main", "test.kavrelkey", "KavrelKey", "KavrelKey", tray_badge::plain_icon(tray_badge::kLightTint),
                                 {{"toggle", kShow, true}, {"quit", kQuit, true}}};
    auto tray = shell::add_tray_icon(settings);
    ASSERT_TRUE(tray) << tray.error();
    EXPECT_TRUE((*tray)->shown());

    // 0 first, a badge from 1, only the tooltip from 1 to 10, and plain again at 0.
    struct Step { std::uint64_t count; const char* tooltip; bool badge; };
    for (auto step : {Step{0, "KavrelKey", false}, Step{1, "KavrelKey — 1 шинэ мэдэгдэл", true},
                      Step{10, "KavrelKey — 10 шинэ мэдэгдэл", true}, Step{0, "KavrelKey", false}}) {
        SCOPED_TRACE(step.count);
        tray_badge::set(step.count);
        auto look = host_reads();
        EXPECT_EQ(look.tooltip, step.tooltip);
        if (step.badge) expect_badge(look.icon, tray_badge::kLightTint);
        else expect_plain(look.icon, tray_badge::kLightTint);
    }

    // The desktop turns dark: a new tray comes up and the item registers again.
    light->kill_now();
    ASSERT_TRUE(serve_until([&] { return !(*tray)->shown(); }));
    auto dark = start_watcher({"--scheme", "1"}, "watcher-dark.log");
    ASSERT_TRUE(serve_until([&] { return (*tray)->shown(); })) << dark->output();
    tray_badge::set(12);
    auto look = host_reads();
    EXPECT_EQ(look.tooltip, "KavrelKey — 12 шинэ мэдэгдэл");
    expect_badge(look.icon, tray_badge::kDarkTint);
}

// The shell of this process on the test's display, its configured windows
// made (without pages), HOME in `home`.
struct InProcessShell {
    config::ApplicationContext context;
    std::unique_ptr<shell::Shell> ui;

    explicit InProcessShell(const fs::path& home) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        int argc = 0;
        char** argv = nullptr;
        if (auto ready = shell::init(argc, argv); !ready) {
            ADD_FAILURE() << ready.error();
            return;
        }
        context = config::build_application_context(config::AssetStore{}, config::InstallSettings{});
        ui = std::make_unique<shell::Shell>(context, shell::ShellOptions{{}, {}});
        ui->create_configured_windows();
    }
};

// The way the command set_announcement_unread takes: the application's
// announcement service, reached from a thread other than GTK's, shows the
// count on the tray icon that the set-up builds.
class AnnouncementBadge : public BadgeOnTheBus {
protected:
    kktest::XServer x;
};

TEST_F(AnnouncementBadge, UnreadCountSetThroughTheServiceShowsOnTheTray) {
    auto watcher = start_watcher({"--scheme", "2"}, "watcher.log");
    InProcessShell app(dir.path());
    ASSERT_TRUE(app.ui);
    shell::Shell& shell = *app.ui;
    shell::TrayIcon* tray = run::build_tray(shell);
    ASSERT_NE(tray, nullptr);
    ASSERT_TRUE(serve_until([&] { return tray->shown(); }));

    runtime::Runtime rt;
    announce::ApplicationService application;
    EXPECT_EQ(announce::get_announcements_command(application)->dump(), "[]");
    EXPECT_FALSE(announce::set_announcement_unread_command(application, 3));  // not made yet
    run::start_announcements(shell, rt, application);  // no feed in these settings: no loop, the service all the same
    EXPECT_EQ(announce::get_announcements_command(application)->dump(), "[]");

    for (std::uint64_t count : {3u, 0u}) {
        SCOPED_TRACE(count);
        std::thread command([&] { ASSERT_TRUE(announce::set_announcement_unread_command(application, count)); });
        command.join();
        while (g_main_context_iteration(nullptr, FALSE)) {}  // the badge is applied on this, the GTK, thread
        auto look = host_reads();
        EXPECT_EQ(look.tooltip, tray_badge::tooltip(count));
        if (count > 0) expect_badge(look.icon, tray_badge::kLightTint);
        else expect_plain(look.icon, tray_badge::kLightTint);
    }
}

// The program with its tray, on a private X server and session bus.
class Tray : public testing::Test {
protected:
    kktest::XServer x;
    kktest::SessionBus bus;
    kktest::TempDir home;
    std::uint16_t port = kktest::free_port();

    std::vector<std::string> env(std::vector<std::string> extra = {}) const {
        auto e = kktest::program_env(home.path(), x.display(), port);
        e.push_back("NO_AT_BRIDGE=1");
        bool own_bus = false;
        for (const auto& v : extra) own_bus = own_bus || v.starts_with("DBUS_SESSION_BUS_ADDRESS=");
        if (!own_bus) e.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    }

    std::unique_ptr<ChildProcess> start_watcher(std::vector<std::string> args = {}) {
        return start_fake_watcher(std::move(args), env(), home / "watcher.log");
    }

    static std::string fake(std::vector<std::string> args) { return kktest::run_ok(fake_argv(std::move(args))); }

    static std::vector<std::string> labels() {
        std::vector<std::string> out;
        json items = json::parse(kktest::run(fake_argv({"menu"})).output, nullptr, false);
        if (items.is_array())
            for (const auto& i : items) out.push_back(i["label"].get<std::string>() + (i["enabled"] ? "" : " (disabled)"));
        return out;
    }

    static std::string first_label() {
        auto l = labels();
        return l.empty() ? "(no menu)" : l[0];
    }

    static bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    // The main window's id while it is mapped, else empty.
    static std::string visible_main() {
        auto r = kktest::run({"xdotool", "search", "--onlyvisible", "--name", "^KavrelKey$"});
        return r.exit_code == 0 ? r.output.substr(0, r.output.find('\n')) : std::string();
    }
};

TEST_F(Tray, MenuTogglesMainAndQuitEndsWithStatusZero) {
    auto watcher = start_watcher();
    ChildProcess app({KK_APP, "--minimized"}, env(), home / "app.log");
    ASSERT_NE(watcher->output_with("registered ", 30s).find("registered "), std::string::npos) << app.output();

    EXPECT_EQ(labels(), (std::vector<std::string>{kShow, kQuit}));
    auto look = parse_props(fake({"props"}));
    EXPECT_EQ(look.tooltip, "KavrelKey");
    expect_plain(look.icon, tray_badge::kDarkTint);  // no colour scheme said: drawn for a dark panel

    // Minimized with a tray: "toggle" shows "main" (it was hidden) and relabels.
    fake({"click", kShow});
    ASSERT_TRUE(wait_until([] { return labels() == std::vector<std::string>{kHide, kQuit}; })) << first_label();
    ASSERT_TRUE(wait_until([] { return !visible_main().empty(); }));
    fake({"click", kHide});
    ASSERT_TRUE(wait_until([] { return labels() == std::vector<std::string>{kShow, kQuit}; })) << first_label();
    ASSERT_TRUE(wait_until([] { return visible_main().empty(); }));

    // Closing "main" hides it and the item offers to show it again.
    fake({"click", kShow});
    ASSERT_TRUE(wait_until([] { return !visible_main().empty(); }));
    ASSERT_TRUE(wait_until([] { return first_label() == kHide; }));
    ASSERT_TRUE(request_window_close(x.display(), std::stoul(visible_main())));
    ASSERT_TRUE(wait_until([] { return visible_main().empty(); }));
    ASSERT_TRUE(wait_until([] { return first_label() == kShow; }));

    fake({"click", kQuit});
    int status = -1;
    ASSERT_TRUE(app.wait_for(30s, status)) << app.output();
    EXPECT_EQ(status, 0);
    run::PortOptions options;
    options.port = port;
    options.attempts = 1;
    std::ostringstream sink;
    EXPECT_TRUE(run::reserve_port(options, sink).has_value()) << "the port was not freed";
}

// Nobody to show a tray icon: "main" is the only way into the application.
TEST_F(Tray, WithoutATrayHostMainShowsEvenWhenMinimized) {
    struct Case { const char* name; bool watcher; std::vector<std::string> env; };
    for (const auto& c : {Case{"a watcher without a host", true, {}}, Case{"no watcher on the session bus", false, {}},
                          Case{"no session bus", false, {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string()}}}) {
        SCOPED_TRACE(c.name);
        auto watcher = c.watcher ? start_watcher({"--no-host"}) : nullptr;
        ChildProcess app({KK_APP, "--minimized"}, env(c.env), home / "app.log");
        EXPECT_TRUE(wait_until([] { return !visible_main().empty(); })) << app.output();
        app.kill_now();
        ASSERT_TRUE(wait_until([] { return visible_main().empty(); }));
    }
}

TEST_F(Tray, HostGoingAwayBringsHiddenMainBack) {
    auto watcher = start_watcher();
    ChildProcess app({KK_APP, "--minimized"}, env(), home / "app.log");
    ASSERT_NE(watcher->output_with("registered ", 30s).find("registered "), std::string::npos) << app.output();
    EXPECT_TRUE(visible_main().empty());
    watcher->kill_now();
    EXPECT_TRUE(wait_until([] { return !visible_main().empty(); })) << app.output();
}

// A second launch is the user opening the program again: the running
// instance shows and focuses "main" and relabels the tray item, while the
// second process leaves with its line as before.
TEST_F(Tray, SecondLaunchBringsHiddenMainForward) {
    auto watcher = start_watcher();
    ChildProcess app({KK_APP, "--minimized"}, env(), home / "app.log");
    ASSERT_NE(watcher->output_with("registered ", 30s).find("registered "), std::string::npos) << app.output();
    ASSERT_TRUE(wait_until([] { return first_label() == kShow; })) << first_label();
    ASSERT_TRUE(visible_main().empty());

    ChildProcess second({KK_APP}, env(), home / "second.log");
    int status = -1;
    ASSERT_TRUE(second.wait_for(30s, status)) << second.output();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(second.output(), std::string(run::kAnotherInstanceLine) + "\n");

    std::string main;
    ASSERT_TRUE(wait_until([&] { return !(main = visible_main()).empty(); })) << app.output();
    EXPECT_TRUE(wait_until([&] { return kktest::run({"xdotool", "getwindowfocus"}).output == main + "\n"; }));
    EXPECT_TRUE(wait_until([] { return first_label() == kHide; })) << first_label();
}

// The close and activation hooks on the configured windows, in this process
// and with no tray icon.
TEST(Hooks, ClosingKeepsTheWindowsAndActivationFocusesTheVisiblePopup) {
    kktest::XServer x;
    kktest::TempDir home;
    InProcessShell app(home.path());
    ASSERT_TRUE(app.ui);
    shell::Shell& shell = *app.ui;
    run::install_window_hooks(shell);
    int cancelled = 0;
    run::set_popup_cancel_hook([&] { ++cancelled; });

    auto spin_until = [](const std::function<bool()>& done) {
        auto end = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < end) {
            while (g_main_context_iteration(nullptr, FALSE)) {}
            std::this_thread::sleep_for(5ms);
        }
        return done();
    };
    shell::Window* main = shell.window("main");
    shell::Window* popup = shell.window("ws-popup");
    ASSERT_TRUE(main && popup);
    popup->show();
    main->show();

    // Another program's window takes the focus, then ours comes back through
    // "main": the visible pop-up takes the focus.
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(other);
    gtk_window_present(GTK_WINDOW(other));
    ASSERT_TRUE(spin_until([&] { return gtk_window_is_active(GTK_WINDOW(other)); }));
    main->focus();
    EXPECT_TRUE(spin_until([&] { return gtk_window_is_active(popup->gtk()); }));

    // Closing the pop-up hides it and cancels its request; the window stays.
    popup->request_close();
    EXPECT_FALSE(popup->visible());
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(shell.window("ws-popup"), popup);

    // With no tray icon "main" is not hidden by a close (a window manager would minimise it).
    main->request_close();
    EXPECT_TRUE(main->visible());
    EXPECT_EQ(shell.window("main"), main);
    gtk_widget_destroy(other);
}

}  // namespace
