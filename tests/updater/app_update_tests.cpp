// The update flow the whole way through the real program, under a private X
// server: the installation names the loopback update server and the release
// key; the main window's page checks at start, offers the release, downloads,
// installs and asks to restart, and the restart runs the installed package.
// The test acts in the page as the user would, through the shell test
// channel, and reads what it shows from its DOM; pictures of each step stay
// in the build folder as artefacts.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "desktop_session.hpp"
#include "loopback.hpp"
#include "page_channel.hpp"
#include "test_support.hpp"
#include "update_peers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;

const std::string kPackageName = "kavrelkey-3.1.0.AppImage";

class AppUpdate : public testing::Test {
protected:
    // Publishes `content` as release 3.1.0 for this target, signed over `signed_content`.
    void publish(const std::string& content, const std::string& signed_content) {
        const fs::path to_sign = home_ / "to-sign";
        kktest::write_file(to_sign, signed_content);
        const std::string signature = key_.sign(to_sign);
        kktest::write_file(server_.root() / kPackageName, content);
        fs::create_directories(server_.root() / "client/update");
        kktest::write_file(server_.root() / "client/update/latest.json",
                           json{{"version", "3.1.0"},
                                {"notes", "PDF-ийн тамга илүү тод болсон"},
                                {"pub_date", "2026-12-01T00:00:00Z"},
                                {"platforms",
                                 {{"linux-x86_64", {{"url", server_.url("/" + kPackageName)}, {"signature", signature}}}}}}
                               .dump());
    }

    // The program as installed, its installation naming the update server and key.
    void start() {
        fs::create_directories(home_ / "bin");
        fs::copy_file(KK_APP, program());
        kktest::write_file(home_ / "settings.json",
                           json{{"identifier", "mn.kavrel.kavrelkey.update"},
                                {"update_endpoint", server_.url("/client/update/latest.json")},
                                {"update_pubkey", key_.installed_form()}}
                               .dump());
        fs::create_directories(channel());
        auto env = kktest::program_env(home_.path(), x_.display(), kktest::free_port());
        env.insert(env.end(), {"KAVRELKEY_TEST_CHANNEL=" + channel().string(),
                               "KAVRELKEY_SETTINGS=" + (home_ / "settings.json").string(),
                               "KAVRELKEY_CA_FILE=" + server_.cert().string(),
                               "DBUS_SESSION_BUS_ADDRESS=" + bus_.address()});
        app_ = std::make_unique<kktest::ChildProcess>(std::vector<std::string>{program().string()}, env, home_ / "app.log");
    }

    fs::path program() const { return home_ / "bin/kavrelkey"; }
    fs::path channel() const { return home_ / "channel"; }

    // The page's first report: scripts sent before it has loaded would go unanswered.
    bool main_says(const std::string& text) {
        auto report = kktest::page_report(channel(), "main", {text}, 120s);
        return report.is_object() && report["text"].get<std::string>().find(text) != std::string::npos;
    }
    bool shown(const std::string& testid, std::chrono::seconds limit = 60s) {
        return kktest::until_in_page(channel(), "main", "!!document.querySelector('[data-testid=\"" + testid + "\"]')",
                                     limit);
    }
    std::string text_of(const std::string& testid) {
        auto answer = kktest::run_in_page(channel(), "main",
                                          "document.querySelector('[data-testid=\"" + testid + "\"]')?.textContent ?? null");
        return answer["value"].is_string() ? answer["value"].get<std::string>() : std::string();
    }
    void click(const std::string& testid) {
        EXPECT_EQ(kktest::run_in_page(channel(), "main",
                                      "document.querySelector('[data-testid=\"" + testid + "\"]').click(), true")["value"],
                  true)
            << testid;
    }
    std::string page_text() { return kktest::read_file(channel() / "main.json"); }

    // Keeps the main window's page as it looks now, at its 380 x 540.
    void screenshot(const std::string& name) {
        fs::create_directories(KK_ARTEFACTS);
        const json wanted{{"ok", true}, {"width", 380}, {"height", 540}};
        const fs::path png = fs::path(KK_ARTEFACTS) / ("update-" + name + ".png");
        EXPECT_EQ(kktest::sized_page_snapshot(channel(), "main", png, 380, 540), wanted) << name;
    }

    kktest::XServer x_;
    kktest::SessionBus bus_;
    kktest::TempDir home_;
    kktest::SigningKey key_{home_.path(), "release"};
    kktest::UpdateServer server_{home_ / "server"};
    std::unique_ptr<kktest::ChildProcess> app_;
};

TEST_F(AppUpdate, OfferedAtStartInstalledThenRestartedIntoTheNewProgram) {
    // The package is a program that notes it was started, and with what.
    const fs::path started = home_ / "new-program-started";
    const std::string package = "#!/bin/sh\necho \"started $#\" > '" + started.string() + "'\n";
    publish(package, package);
    start();

    ASSERT_TRUE(main_says("Шинэ хувилбар 3.1.0 гарлаа")) << page_text() << app_->output();
    EXPECT_THAT(text_of("update-banner"), HasSubstr("Шинэ хувилбар 3.1.0 гарлаа"));
    screenshot("offered-at-start");
    click("update-banner-open");
    ASSERT_TRUE(shown("update-offer"));
    EXPECT_EQ(text_of("update-version"), "Шинэ хувилбар 3.1.0");
    EXPECT_EQ(text_of("update-notes"), "PDF-ийн тамга илүү тод болсон");
    EXPECT_THAT(text_of("update-offer"), HasSubstr("Одоогийн хувилбар 3.0.5"));
    screenshot("offered");

    click("update-install");
    ASSERT_TRUE(shown("update-installed", 120s)) << page_text() << app_->output();
    EXPECT_THAT(text_of("update-installed"), HasSubstr("дахин эхлүүлнэ үү"));
    screenshot("installed");
    EXPECT_EQ(kktest::read_file(program()), package);
    struct stat st{};
    ASSERT_EQ(::stat(program().c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IXUSR, 0u) << "the installed program is executable";

    // Restart: the old program ends with status 0 and the new one starts. The
    // script is handed over without waiting for its answer: the program quits on it.
    kktest::hand_to_channel(channel(), "main.run.js",
                            "document.querySelector('[data-testid=\"update-restart\"]').click()");
    int status = -1;
    ASSERT_TRUE(app_->wait_for(60s, status)) << app_->output();
    EXPECT_EQ(status, 0);
    // The shell makes the file before its echo writes the line: wait for the line.
    std::string note;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !(note = kktest::read_file(started)).ends_with('\n') && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(note, "started 0\n");
}

TEST_F(AppUpdate, PackageWhoseSignatureFailsIsRefusedWithItsReason) {
    // Signed over other bytes than those served.
    publish("#!/bin/sh\necho tampered\n", "#!/bin/sh\necho genuine\n");
    start();
    const std::string before = kktest::read_file(program());

    ASSERT_TRUE(main_says("Шинэ хувилбар 3.1.0 гарлаа")) << page_text() << app_->output();
    click("open-update");
    ASSERT_TRUE(shown("update-install"));
    click("update-install");
    ASSERT_TRUE(shown("update-error", 120s)) << page_text() << app_->output();
    EXPECT_THAT(text_of("update-error-text"), HasSubstr("гарын үсэг баталгаажсангүй, тиймээс суулгасангүй"));
    EXPECT_EQ(text_of("update-error-detail"), "signature check: the update's signature does not verify");
    EXPECT_EQ(kktest::run_in_page(channel(), "main", "document.querySelector('[data-testid=\"update-restart\"]') === null")["value"],
              true)
        << "no restart is offered";
    screenshot("refused-signature");
    EXPECT_TRUE(kktest::read_file(program()) == before) << "the program file is unchanged";
}

}  // namespace
