// The program under a private X server: which application it becomes, its
// windows' sizes (xwininfo), what the port-error page shows (read from its DOM
// through the shell test channel; screenshots stay in the build folder as
// artefacts), and what it leaves to the programs it starts.
#include <arpa/inet.h>
#include <sys/inotify.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "desktop_session.hpp"
#include "loopback.hpp"
#include "page_channel.hpp"
#include "startup/instance_lock.hpp"
#include "startup/port_reservation.hpp"
#include "test_support.hpp"

bool request_window_close(const std::string& display, unsigned long window);

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kktest::ChildProcess;

using kktest::XServer;  // Xvfb on a display number it picks itself
using kktest::free_port;

// Another program's listener on the port (one attempt).
std::expected<run::Listener, run::PortFailure> listen_on(std::uint16_t port) {
    run::PortOptions options;
    options.port = port;
    options.attempts = 1;
    std::ostringstream sink;
    return run::reserve_port(options, sink);
}

// The first window found by `xdotool search <criteria>`, polled until
// `seconds` have passed (a single --sync search can fail on a window that
// changes while it looks).
std::string first_window(const std::vector<std::string>& criteria, int seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    do {
        std::vector<std::string> argv{"xdotool", "search"};
        argv.insert(argv.end(), criteria.begin(), criteria.end());
        auto r = kktest::run(argv);
        std::istringstream lines(r.output);
        std::string id;
        if (r.exit_code == 0 && std::getline(lines, id) && !id.empty()) return id;
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < until);
    return {};
}

// Visible windows by title or by process.
std::string find_window(const std::string& title, int seconds = 30) {
    return first_window({"--onlyvisible", "--name", title}, seconds);
}
std::string window_of(pid_t pid) { return first_window({"--onlyvisible", "--pid", std::to_string(pid)}, 30); }

struct Size {
    int width = 0, height = 0;
};

Size window_size(const std::string& id) {
    auto info = kktest::run_ok({"xwininfo", "-id", id});
    std::smatch w, h;
    Size s;
    if (std::regex_search(info, w, std::regex(R"(Width: (\d+))"))) s.width = std::stoi(w[1]);
    if (std::regex_search(info, h, std::regex(R"(Height: (\d+))"))) s.height = std::stoi(h[1]);
    return s;
}

// Saves the window into the build folder's artefacts, for a person to look at.
void screenshot(const std::string& id, const std::string& name) {
    fs::create_directories(KK_ARTEFACTS);
    kktest::run({"import", "-window", id, (fs::path(KK_ARTEFACTS) / (name + ".png")).string()});
}

using kktest::page_report;
using kktest::run_in_page;

class App : public testing::Test {
protected:
    XServer x;
    kktest::TempDir home;
    std::uint16_t port = free_port();

    fs::path channel() const {
        fs::create_directories(home / "channel");
        return home / "channel";
    }

    std::vector<std::string> env(std::vector<std::string> extra = {}) const {
        auto e = kktest::program_env(home.path(), x.display(), port);
        e.push_back("KAVRELKEY_TEST_CHANNEL=" + channel().string());
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    }
};

TEST_F(App, PortHeldByAnotherListenerShowsTheInUseWindow) {
    auto other = listen_on(port);
    ASSERT_TRUE(other);

    ChildProcess app({KK_APP}, env(), home / "app.log");
    const std::string line = "[WS] bind " + std::to_string(port) + " failed: Address already in use";
    auto out = app.output_with(line, 30s);
    ASSERT_NE(out.find(line), std::string::npos) << out;
    EXPECT_GE(app.since_start(), 2700ms);

    auto id = find_window("^KavrelKey$");
    ASSERT_FALSE(id.empty()) << app.output();
    Size size = window_size(id);
    EXPECT_EQ(size.width, 440);
    EXPECT_EQ(size.height, 440);
    auto page = page_report(channel(), "port-error", {"127.0.0.1:" + std::to_string(port), "Шалтгаан:"});
    screenshot(id, "port-error-in_use");
    ASSERT_TRUE(page.is_object()) << "the page never reported";
    const std::string text = page["text"];
    EXPECT_NE(text.find("Порт ашиглагдаж байна"), std::string::npos) << text;
    EXPECT_NE(text.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << text;
    // The kind in words, never as its code.
    EXPECT_NE(text.find("Шалтгаан: портыг өөр програм эзэлсэн"), std::string::npos) << text;
    EXPECT_EQ(text.find("in_use"), std::string::npos) << text;
    // A small script run through the channel reads the page's DOM.
    auto kind = run_in_page(channel(), "port-error", "document.querySelector('[data-kind]').dataset.kind");
    EXPECT_EQ(kind, (nlohmann::json{{"ok", true}, {"value", "in_use"}}));

    // The lock stays held while the window is open.
    ChildProcess second({KK_APP}, env(), home / "second.log");
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(second.output(), std::string(run::kAnotherInstanceLine) + "\n");

    ASSERT_TRUE(request_window_close(x.display(), std::stoul(id)));
    int status = -1;
    ASSERT_TRUE(app.wait_for(30s, status)) << app.output();
    EXPECT_EQ(status, 0);
}

// The page's restart button starts the program anew through the process
// add-on; the new process waits for the lock, meets the taken port again and
// shows its own window, while the old one ends with status 0. The same holds
// once the program file has been replaced while running, as an installed
// update replaces it.
TEST_F(App, RestartFromThePortErrorPageStartsTheProgramAnew) {
    auto other = listen_on(port);
    ASSERT_TRUE(other);

    for (bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "program file replaced while running" : "program file as started");
        fs::path program = KK_APP;
        if (replaced) {
            fs::create_directories(home / "bin");
            program = home / "bin/kavrelkey";
            fs::copy_file(KK_APP, program, fs::copy_options::overwrite_existing);
        }
        ChildProcess app({program.string()}, env(), home / "app.log");
        const pid_t app_pid = app.pid();
        fs::remove(channel() / "port-error.json");
        auto id = find_window("^KavrelKey$");
        ASSERT_FALSE(id.empty()) << app.output();
        auto page = page_report(channel(), "port-error", {"Шалтгаан:"});
        ASSERT_TRUE(page.is_object()) << "the page never reported";
        screenshot(id, "port-error-before-restart");
        if (replaced) {
            fs::copy_file(KK_APP, home / "bin/kavrelkey.new");
            fs::rename(home / "bin/kavrelkey.new", program);
        }
        // The page's restart button, pressed through the shell test channel once
        // the script has answered (the press ends this process).
        auto pressed = run_in_page(channel(), "port-error",
                                   "setTimeout(() => document.querySelector('button').click()); true");
        ASSERT_EQ(pressed, (nlohmann::json{{"ok", true}, {"value", true}})) << app.output();
        int status = -1;
        ASSERT_TRUE(app.wait_for(30s, status)) << app.output();
        EXPECT_EQ(status, 0);

        // The new process's window (X may hand it the old window's id again).
        const pid_t old_pid = app_pid;
        // It waits for the old lock, retries the port for 2.7 s and then maps its
        // window: allow a busy machine a generous bound.
        pid_t new_pid = -1;
        const auto until = std::chrono::steady_clock::now() + 90s;
        while (new_pid <= 0 && std::chrono::steady_clock::now() < until) {
            auto again = find_window("^KavrelKey$", 0);
            if (!again.empty()) {
                auto r = kktest::run({"xdotool", "getwindowpid", again});
                if (r.exit_code == 0 && std::stoi(r.output) != old_pid) new_pid = std::stoi(r.output);
            }
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_GT(new_pid, 0) << app.output();
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(new_pid) + "/exe"), program);
        ::kill(new_pid, SIGKILL);  // not our child: the old process started it
        const std::string line = "[WS] bind " + std::to_string(port) + " failed: Address already in use\n";
        auto out = app.output();
        EXPECT_NE(out.find(line), out.rfind(line)) << out;  // once per process
        // The killed process's window must be gone before the next round looks for one.
        const auto gone_by = std::chrono::steady_clock::now() + 30s;
        while (!find_window("^KavrelKey$", 0).empty() && std::chrono::steady_clock::now() < gone_by)
            std::this_thread::sleep_for(100ms);
    }
}

TEST_F(App, ReservedPortShowsTheTallWindowAtOnce) {
    ChildProcess app({KK_APP}, env({"LD_PRELOAD=" KK_BIND_EACCES, "KK_TEST_EACCES_PORT=" + std::to_string(port)}),
                     home / "app.log");
    const std::string line = "[WS] bind " + std::to_string(port) + " refused as reserved: Permission denied";
    auto out = app.output_with(line, 30s);
    ASSERT_NE(out.find(line), std::string::npos) << out;
    EXPECT_LT(app.since_start(), 2700ms);  // no retries: nine pauses would take 2.7 s

    auto id = find_window("^KavrelKey$");
    ASSERT_FALSE(id.empty()) << app.output();
    Size size = window_size(id);
    EXPECT_EQ(size.width, 440);
    EXPECT_EQ(size.height, 645);
    // The reserved-port explanation (its title names this system, its remedy
    // the unprivileged-port setting), for our port.
    auto page = page_report(channel(), "port-error", {"127.0.0.1:" + std::to_string(port), "unprivileged"});
    screenshot(id, "port-error-reserved");
    ASSERT_TRUE(page.is_object()) << "the page never reported";
    const std::string text = page["text"];
    EXPECT_NE(text.find("Портыг Linux нөөцөлсөн байна"), std::string::npos) << text;
    EXPECT_EQ(text.find("Windows"), std::string::npos) << text;
    EXPECT_NE(text.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << text;
    EXPECT_NE(text.find("net.ipv4.ip_unprivileged_port_start"), std::string::npos) << text;
}

TEST_F(App, WindowThatCannotOpenFallsBackToTheMessageBoxAndStatusOne) {
    struct Case { const char* kind; const char* title; };
    for (auto c : {Case{"in_use", "Порт ашиглагдаж байна"}, Case{"reserved", "Портыг Linux нөөцөлсөн байна"}}) {
        SCOPED_TRACE(c.kind);
        ChildProcess probe({KK_PORT_ERROR_PROBE, c.kind, "59001"}, env(), home / "probe.log");
        auto id = window_of(probe.pid());
        ASSERT_FALSE(id.empty()) << probe.output();
        EXPECT_EQ(kktest::run_ok({"xdotool", "getwindowname", id}), std::string(c.title) + "\n");
        EXPECT_EQ(probe.output(), "[WS] port error window failed to open: no window for this test\n");
        // Its message is the dialog text the startup tests check; the picture is kept.
        screenshot(id, std::string("port-error-box-") + c.kind);

        // Dismissed with its one button, the process ends with status 1.
        kktest::run_ok({"xdotool", "windowfocus", "--sync", id, "key", "Return"});
        int status = -1;
        ASSERT_TRUE(probe.wait_for(30s, status)) << probe.output();
        EXPECT_EQ(status, 1);
    }
}

// The listening socket must stay ours alone: the web processes the program
// starts do not inherit it, and the port is free again once it is gone.
TEST_F(App, MainApplicationKeepsThePortToItself) {
    ChildProcess app({KK_APP, "--minimized"}, env(), home / "app.log");
    // With no tray host here "main" shows even when minimized (tray_tests
    // covers both ways); once it shows, set-up has run.
    ASSERT_FALSE(find_window("^KavrelKey$").empty());

    // The autostart entry starts this program minimized.
    auto entry = kktest::read_file(home / ".config/autostart/mn.kavrel.kavrelkey.desktop");
    EXPECT_NE(entry.find("\nExec=" + fs::read_symlink("/proc/" + std::to_string(app.pid()) + "/exe").string() +
                         " --minimized\n"),
              std::string::npos)
        << entry;

    // Wait for WebKit's helper processes, children of the program.
    std::vector<std::string> children;
    for (int i = 0; i < 100 && children.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        children.clear();
        for (const auto& p : fs::directory_iterator("/proc")) {
            std::ifstream stat(p.path() / "stat");
            std::string pid, name, state, ppid;
            if (stat >> pid >> name >> state >> ppid && ppid == std::to_string(app.pid())) children.push_back(pid);
        }
    }
    ASSERT_FALSE(children.empty()) << "the program started no helper process";

    // The listener: the loopback socket listening on our port (/proc/net/tcp).
    std::string listener;
    {
        char local[32];
        std::snprintf(local, sizeof local, "0100007F:%04X", port);
        std::istringstream table(kktest::read_file("/proc/net/tcp"));
        std::string row;
        while (std::getline(table, row)) {
            std::istringstream f(row);
            std::string sl, addr, rem, st, queues, tr, retr, uid, timeout, inode;
            f >> sl >> addr >> rem >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
            if (addr == local && st == "0A") listener = "socket:[" + inode + "]";
        }
    }
    ASSERT_FALSE(listener.empty());
    bool found = false;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(app.pid()) + "/fd")) {
        std::error_code ec;
        if (fs::read_symlink(fd.path(), ec).string() != listener) continue;
        found = true;
        auto fdinfo = kktest::read_file("/proc/" + std::to_string(app.pid()) + "/fdinfo/" + fd.path().filename().string());
        std::smatch m;
        ASSERT_TRUE(std::regex_search(fdinfo, m, std::regex(R"(flags:\s+(\d+))")));
        EXPECT_NE(std::stoul(m[1], nullptr, 8) & 02000000, 0u) << "the listener is not close-on-exec";
    }
    EXPECT_TRUE(found);
    for (const auto& child : children) {
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator("/proc/" + child + "/fd", ec)) {
            auto target = fs::read_symlink(fd.path(), ec).string();
            EXPECT_TRUE(target.find("instance.lock") == std::string::npos) << child << " holds the lock";
            EXPECT_NE(target, listener) << child << " holds the listener";
        }
    }

    app.kill_now();
    EXPECT_TRUE(listen_on(port).has_value());
}

TEST_F(App, MainWindowIsShownCentredAtItsSetUpSize) {
    ChildProcess app({KK_APP}, env(), home / "app.log");
    auto id = find_window("^KavrelKey$");
    ASSERT_FALSE(id.empty()) << app.output();
    Size size = window_size(id);
    EXPECT_EQ(size.width, 380);
    EXPECT_EQ(size.height, 540);
    auto geometry = kktest::run_ok({"xdotool", "getwindowgeometry", id});
    EXPECT_NE(geometry.find("Position: 450,242"), std::string::npos) << geometry;  // centred on 1280 x 1024
    // Its own icon at full size first, not the shell's 32 x 32 default
    // (xprop reads 500,000 bytes of a property unless told more).
    auto icons = kktest::run_ok({"xprop", "-len", "4000000", "-id", id, "_NET_WM_ICON"});
    EXPECT_TRUE(icons.starts_with("_NET_WM_ICON(CARDINAL) = \tIcon (512 x 512):")) << icons.substr(0, 200);
}

// With no saved stamp the page signs with the default stamp it carries, read
// from its own origin: the web view hands the page the image's exact bytes.
TEST_F(App, MainPageReadsTheDefaultStampFromItsOwnOrigin) {
    ChildProcess app({KK_APP}, env(), home / "app.log");
    ASSERT_FALSE(page_report(channel(), "main", {"Токен"}).is_null()) << app.output();
    auto started = run_in_page(channel(), "main",
                               "fetch('/default_stamp.png').then((r) => r.arrayBuffer())"
                               ".then((b) => (window.kkStampBytes = b.byteLength), (e) => (window.kkStampBytes = String(e))); 0");
    ASSERT_EQ(started.value("ok", false), true) << started.dump();
    const auto expected = fs::file_size(fs::path(KK_SOURCE_DIR) / "frontend/public/default_stamp.png");
    nlohmann::json read;
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        read = run_in_page(channel(), "main", "window.kkStampBytes ?? null");
        if (read.is_object() && !read["value"].is_null()) break;
    }
    ASSERT_TRUE(read.is_object()) << app.output();
    EXPECT_EQ(read["value"], nlohmann::json(expected)) << read.dump();
}

// Names of what was touched inside `dir` (events on the folder itself carry
// none) while its watch was open.
std::set<std::string> touched_inside(int watch_fd) {
    std::set<std::string> names;
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t n; (n = ::read(watch_fd, buffer, sizeof buffer)) > 0;)
        for (char* at = buffer; at < buffer + n;) {
            auto* event = reinterpret_cast<inotify_event*>(at);
            if (event->len > 0) names.insert(event->name);
            at += sizeof(inotify_event) + event->len;
        }
    return names;
}

// A data folder another account made, or one of ours that others may write
// into, is refused before anything in it is read or written: the user reads
// why and what to do, and the program ends with status 1.
TEST_F(App, DataFolderOthersCouldWriteIsRefusedWhole) {
    fs::permissions(home.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path shared = home / "shared";  // a place every account may write, like /tmp
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    const fs::path folder = shared / "mn.kavrel.kavrelkey";

    struct Case {
        const char* name;
        std::function<bool()> make;  // false: the case cannot be made here
    };
    const Case cases[] = {
        {"ours, writable by all",
         [&] {
             fs::create_directory(folder);
             kktest::write_file(folder / "stamp", "planted");
             fs::permissions(folder, fs::perms::all);
             return true;
         }},
        {"another account's",
         [&] {
             if (::geteuid() != 0) return false;  // only root can act as another account
             kktest::run_ok({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                             "mkdir -m 755 " + folder.string() + " && echo planted > " + (folder / "stamp").string()});
             return true;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        if (!c.make()) {
            std::cout << "[  SKIPPED ] " << c.name << ": needs root" << std::endl;
            continue;
        }
        const auto mode_before = fs::status(folder).permissions();
        int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_ALL_EVENTS), 0);

        ChildProcess app({KK_APP}, env({"XDG_DATA_HOME=" + shared.string()}), home / "app.log");
        auto id = window_of(app.pid());
        ASSERT_FALSE(id.empty()) << app.output();
        EXPECT_EQ(kktest::run_ok({"xdotool", "getwindowname", id}), "Өгөгдлийн хавтсыг ашиглах боломжгүй\n");
        EXPECT_NE(app.output().find(folder.string() + " таны хэрэглэгчийнх биш"), std::string::npos) << app.output();
        screenshot(id, "data-folder-refused");
        kktest::run_ok({"xdotool", "windowfocus", "--sync", id, "key", "Return"});
        int status = -1;
        ASSERT_TRUE(app.wait_for(30s, status)) << app.output();
        EXPECT_EQ(status, 1);

        EXPECT_EQ(touched_inside(watch), std::set<std::string>{});  // nothing opened, read, made or changed
        ::close(watch);
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
        EXPECT_EQ(names, std::set<std::string>{"stamp"});
        EXPECT_EQ(fs::status(folder).permissions(), mode_before);
        EXPECT_FALSE(fs::exists(home / ".local/share/mn.kavrel.kavrelkey"));  // no other folder in its place
    }
}

// Failures to build either application end the process with status 101 and
// their text; without a display neither can be built.
TEST(Startup, FatalErrorsEndWithStatus101) {
    kktest::TempDir home;
    const std::uint16_t held = free_port();
    auto other = listen_on(held);
    ASSERT_TRUE(other);
    const std::string busy = std::to_string(held), free = std::to_string(free_port());

    struct Case { const char* name; std::vector<std::string> env; std::string first_line; };
    std::vector<Case> cases{
        {"installation settings missing", {"KAVRELKEY_SETTINGS=" + (home / "none.json").string(), "KAVRELKEY_WS_PORT=" + free},
         "settings: " + (home / "none.json").string() + " not found"},
        {"main application without a display", {"KAVRELKEY_WS_PORT=" + free}, "error while building the application: "},
        {"port-error application without a display", {"KAVRELKEY_WS_PORT=" + busy},
         "[WS] bind " + busy + " failed: Address already in use\nerror while running the port error window: "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.env.push_back("PATH=/usr/bin:/bin");
        c.env.push_back("HOME=" + home.path().string());
        ChildProcess app({KK_APP}, c.env, home / "app.log");
        EXPECT_EQ(app.wait(), 101);
        EXPECT_TRUE(app.output().starts_with(c.first_line)) << app.output();
    }
}

}  // namespace
