// The token screen's polling in the program as installed, under a private X
// server and session bus with a fake tray: a driver put beside the running
// program shows its token without a restart, and "main" hidden in the tray
// scans nothing until it is shown again. What the page shows and asks is read
// through the shell test channel.
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "desktop_session.hpp"
#include "loopback.hpp"
#include "page_channel.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kktest::ChildProcess;
using nlohmann::json;

const std::string kTokenLabel = "KK Hot Plug";
// With no driver at all the page says that, not only that no token is in.
const std::string kNoDriver = "Токены драйвер суулгаагүй байна";

class TokenPolling : public testing::Test {
protected:
    kktest::XServer x;
    kktest::SessionBus bus;
    kktest::TempDir home;
    kktest::SoftHsm hsm;
    std::uint16_t port = kktest::free_port();

    TokenPolling() {
        hsm.init_token(kTokenLabel);
        // The program as installed, its own folder beside it.
        fs::create_directories(home / "bin");
        fs::copy_file(KK_APP, home / "bin/kavrelkey");
        fs::create_directories(channel());
    }

    fs::path drivers() const { return home / "bin/pkcs11-drivers"; }
    fs::path channel() const { return home / "channel"; }

    std::unique_ptr<ChildProcess> start() {
        auto env = kktest::program_env(home.path(), x.display(), port);
        env.insert(env.end(), {"KAVRELKEY_TEST_CHANNEL=" + channel().string(),
                               "SOFTHSM2_CONF=" + (hsm.dir() / "softhsm2.conf").string(),
                               "DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "NO_AT_BRIDGE=1"});
        return std::make_unique<ChildProcess>(std::vector<std::string>{(home / "bin/kavrelkey").string()}, env,
                                              home / "app.log");
    }

    static bool shows(const json& report, const std::string& text) {
        return report.is_object() && report["text"].get<std::string>().find(text) != std::string::npos;
    }

    // The age of the last completed token scan as the page's own command
    // answers it (scripts run synchronously: the answer is kept in the page
    // and read back); -1 when none came.
    double scan_age_ms() {
        kktest::run_in_page(channel(), "main", R"js(window.__kkAge = null;
            window.__KAVREL__.invoke("token_health").then((h) => { window.__kkAge = h.last_ok_ms; }); true)js");
        const auto until = std::chrono::steady_clock::now() + 30s;
        do {
            auto answer = kktest::run_in_page(channel(), "main", "window.__kkAge");
            if (answer.is_object() && answer["value"].is_number()) return answer["value"].get<double>();
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < until);
        return -1;
    }

    // Asks the scan's age until `wanted` holds of it; the last age read.
    std::optional<double> age_until(const std::function<bool(double)>& wanted, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        double age = -1;
        do {
            if (age = scan_age_ms(); age >= 0 && wanted(age)) return std::nullopt;
            std::this_thread::sleep_for(200ms);
        } while (std::chrono::steady_clock::now() < until);
        return age;
    }
};

// The driver arrives after the start, into a folder that was there or that
// is made only then; the page polling while shown finds its token.
TEST_F(TokenPolling, DriverPutBesideTheRunningProgramShowsItsToken) {
    struct Case {
        const char* name;
        bool folder_at_start;
    };
    for (const auto& c : {Case{"an empty driver folder", true}, Case{"no driver folder yet", false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(drivers());
        fs::remove(channel() / "main.json");
        if (c.folder_at_start) fs::create_directories(drivers());
        auto app = start();
        auto before = kktest::page_report(channel(), "main", {kNoDriver});
        ASSERT_TRUE(shows(before, kNoDriver)) << before.dump() << app->output();

        fs::create_directories(drivers());
        fs::create_symlink(kktest::SoftHsm::kModule, drivers() / "libsofthsm2.so");
        auto after = kktest::page_report(channel(), "main", {kTokenLabel});
        EXPECT_TRUE(shows(after, kTokenLabel)) << after.dump() << app->output();
        app->kill_now();
    }
}

// Hidden in the tray, the page is told it is hidden and stops polling: the
// last scan grows older than two poll periods. Shown again, it scans at once.
TEST_F(TokenPolling, MainHiddenInTheTrayScansNothingUntilShown) {
    fs::create_directories(drivers());
    fs::create_symlink(kktest::SoftHsm::kModule, drivers() / "libsofthsm2.so");
    auto watcher = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", KK_SNI_FAKE, "watcher"},
        std::vector<std::string>{"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + bus.address()},
        home / "watcher.log");
    ASSERT_NE(watcher->output_with("ready\n", 30s).find("ready\n"), std::string::npos) << watcher->output();
    auto app = start();
    ASSERT_NE(watcher->output_with("registered ", 60s).find("registered "), std::string::npos) << app->output();
    auto shown = kktest::page_report(channel(), "main", {kTokenLabel});
    ASSERT_TRUE(shows(shown, kTokenLabel)) << shown.dump() << app->output();

    auto click = [&](const std::string& label) {
        kktest::run_ok({"/usr/bin/python3", KK_SNI_FAKE, "click", label});
    };
    click("Нуух");
    ASSERT_TRUE(kktest::until_in_page(channel(), "main", "document.visibilityState === 'hidden'")) << app->output();
    // Two poll periods and more without a scan.
    auto stale = age_until([](double age) { return age > 12000; }, 90s);
    ASSERT_FALSE(stale) << "still scanning while hidden; last scan " << *stale << " ms ago";

    click("Харуулах");
    ASSERT_TRUE(kktest::until_in_page(channel(), "main", "document.visibilityState === 'visible'")) << app->output();
    auto fresh = age_until([](double age) { return age < 12000; }, 30s);
    EXPECT_FALSE(fresh) << "no scan once shown; last scan " << *fresh << " ms ago";
}

}  // namespace
