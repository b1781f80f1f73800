// The program's set-up as a user meets it: its start line in the log, and
// announcements from a loopback HTTPS feed reaching the main window's page
// (read through the shell test channel) and the desktop's notification
// server (a fake org.freedesktop.Notifications on a private session bus).
#include <chrono>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "desktop_session.hpp"
#include "loopback.hpp"
#include "page_channel.hpp"
#include "peers.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kFirst = "Шинэ хувилбар 3.1", kSecond = "Засвар үйлчилгээ";

class SetUp : public testing::Test {
protected:
    kktest::XServer x;
    kktest::SessionBus bus;
    kktest::TempDir home;
    kktest::FeedServer feed{home.path()};
    std::uint16_t port = kktest::free_port();

    fs::path channel() const {
        fs::create_directories(home / "channel");
        return home / "channel";
    }
    fs::path data() const { return home / ".local/share/mn.kavrel.kavrelkey"; }

    // The program with a settings file that names the feed, trusting only the feed's certificate.
    std::vector<std::string> env() const {
        kktest::write_file(home / "settings.json", json{{"announcement_feed_url", feed.url()}}.dump());
        auto e = kktest::program_env(home.path(), x.display(), port);
        e.insert(e.end(), {"NO_AT_BRIDGE=1", "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                           "KAVRELKEY_TEST_CHANNEL=" + channel().string(),
                           "KAVRELKEY_SETTINGS=" + (home / "settings.json").string(),
                           "KAVRELKEY_CA_FILE=" + feed.cert().string()});
        return e;
    }
};

TEST_F(SetUp, AnnouncementsReachTheMainWindowAndTheDesktopOnce) {
    kktest::PipedPeer notifications({"/usr/bin/python3", std::string(KK_SOURCE_DIR) + "/tests/announce/fake_notifications.py",
                                     (home / "capabilities").string()});
    ASSERT_EQ(notifications.line(), "ready");
    feed.publish(R"([{"id":"a","title":")" + kFirst + R"(","url":"https://example.org/a"},)"
                 R"({"id":"b","title":")" + kSecond + R"("},{"id":"old","title":"Хуучин","max_version":"1.0.0"}])");

    kktest::ChildProcess app({KK_APP}, env(), home / "app.log");
    auto note = json::parse(notifications.line().value_or("null"));
    EXPECT_EQ(note, (json{{"app_name", "KavrelKey"}, {"summary", "2 шинэ мэдэгдэл"}, {"body", kFirst + "\n" + kSecond},
                          {"actions", json::array()}, {"expire_timeout", -1}}))
        << app.output();

    // The page took the event: its news tab lists both and counts them unread.
    ASSERT_TRUE(kktest::page_report(channel(), "main", {"Мэдэгдэл"}).is_object()) << app.output();
    kktest::run_in_page(channel(), "main", "document.querySelector('[data-testid=tab-news]').click()");
    auto page = kktest::page_report(channel(), "main", {kFirst, kSecond, "Мэдэгдэл2"});
    for (const auto& shown : {kFirst, kSecond, std::string("Мэдэгдэл2")})
        EXPECT_NE(page["text"].get<std::string>().find(shown), std::string::npos) << shown << "\n" << page;
    EXPECT_EQ(page["text"].get<std::string>().find("Хуучин"), std::string::npos) << page;

    // The set-up's start line follows the log's own first line, with this process's id.
    std::string log = kktest::read_file(data() / "logs/kavrelkey.log");
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(\[app\] started v\d+\.\d+\.\d+ \(pid )" + std::to_string(app.pid()) + R"(\)\n)")))
        << log;
    app.kill_now();

    // Started again with one more: only that one is notified.
    feed.publish(R"([{"id":"a","title":")" + kFirst + R"("},{"id":"b","title":")" + kSecond +
                 R"("},{"id":"c","title":"Гурав дахь"}])");
    fs::remove(channel() / "main.json");
    kktest::ChildProcess again({KK_APP}, env(), home / "again.log");
    note = json::parse(notifications.line().value_or("null"));
    EXPECT_EQ(note["summary"], "Шинэ мэдэгдэл") << again.output();
    EXPECT_EQ(note["body"], "Гурав дахь");
}

}  // namespace
