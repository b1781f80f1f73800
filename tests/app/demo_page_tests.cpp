// The demo that `./dev run` starts without a token, the way it starts it:
// dev-tools/demo-token.sh makes the demo token, serves the demo page and runs
// the program (a copy, in a build folder of the test's own) under a private X
// server. Each button of the page, pressed in headless chromium, brings up
// the pop-up; the test answers in the pop-up through the shell test channel
// and reads the answer the page then shows. Pictures of the pop-up and of the
// page stay in the build folder as artefacts.
#include <signal.h>

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "desktop_session.hpp"
#include "loopback.hpp"
#include "page_channel.hpp"
#include "pdf_fixtures.hpp"
#include "portal_double.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;

const std::string kPopup = "ws-popup";

class DemoPage : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(build_ / "src/app");
        fs::copy_file(KK_APP, build_ / "src/app/kavrelkey");
        fs::create_directories(channel());
        auto env = kktest::program_env(home_.path(), x_.display(), ws_port_);
        env.insert(env.end(), {"KAVRELKEY_TEST_CHANNEL=" + channel().string(),
                               "KK_DEMO_PORT=" + std::to_string(page_port_),
                               "DBUS_SESSION_BUS_ADDRESS=" + bus_.address()});
        // A session of its own, so that the script, its page server and the
        // program end together.
        demo_ = std::make_unique<kktest::ChildProcess>(
            std::vector<std::string>{"/usr/bin/setsid", KK_DEMO_SCRIPT, "run", build_.string()}, env, home_ / "demo.log");
        const std::string listening = "[WS] Listening on ws://127.0.0.1:" + std::to_string(ws_port_);
        ASSERT_THAT(demo_->output_with(listening, 180s), HasSubstr(listening));
    }
    void TearDown() override {
        if (demo_ && demo_->started()) ::kill(-demo_->pid(), SIGKILL);
    }

    fs::path channel() const { return home_ / "channel"; }
    std::string page_url() const { return "http://127.0.0.1:" + std::to_string(page_port_) + "/"; }

    json in_popup(const std::string& script) { return kktest::run_in_page(channel(), kPopup, script)["value"]; }
    bool until_popup(const std::string& script, std::chrono::seconds limit = 60s) {
        return kktest::until_in_page(channel(), kPopup, script, limit);
    }

    // Chooses the demo token and its certificate where the pop-up asks, types
    // the demo PIN and approves with Enter.
    void approve() {
        ASSERT_TRUE(until_popup(R"js((() => {
            const pick = (id, wanted) => {
                const select = document.getElementById(id);
                if (!select) return true;
                const i = [...select.options].findIndex((o) => o.textContent.includes(wanted));
                if (i < 0) return false;
                if (select.selectedIndex !== i) {
                    select.selectedIndex = i;
                    select.dispatchEvent(new Event("change", { bubbles: true }));
                }
                return true;
            };
            return pick("popup-token", "KavrelKey Demo") && pick("popup-cert", "Демо Хэрэглэгч") &&
                   !!document.getElementById("popup-pin");
        })())js"))
            << kktest::read_file(channel() / (kPopup + ".json"));
        EXPECT_EQ(in_popup(R"js((() => {
            const pin = document.getElementById("popup-pin");
            pin.focus();
            pin.value = "123456";
            pin.dispatchEvent(new InputEvent("input", { bubbles: true }));
            pin.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
            return true;
        })())js"),
                  true);
    }
    void reject() {
        in_popup(R"js(document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })), true)js");
    }

    void screenshot(const std::string& name) {
        fs::create_directories(KK_ARTEFACTS);
        const json wanted{{"ok", true}, {"width", 380}, {"height", 540}};
        const fs::path png = fs::path(KK_ARTEFACTS) / ("demo-" + name + ".png");
        EXPECT_EQ(kktest::sized_page_snapshot(channel(), kPopup, png, 380, 540), wanted) << name;
    }

    kktest::XServer x_;
    kktest::SessionBus bus_;
    kktest::TempDir home_;
    fs::path build_ = home_ / "build";
    std::uint16_t ws_port_ = kktest::free_port();
    std::uint16_t page_port_ = kktest::free_port();
    std::unique_ptr<kktest::ChildProcess> demo_;
};

TEST_F(DemoPage, EachButtonBringsUpThePopupAndShowsTheAnswer) {
    struct Case {
        std::string kind;
        std::string popup_shows;  // the request's description, as the pop-up shows it
        bool approve;
        std::vector<std::string> answer_holds;
    };
    const std::vector<Case> cases{
        {"simple", "Жишээ баримт", true, {"Гарын үсэг ирлээ.", "\"status\": \"success\"", "\"certificate\""}},
        {"structured", "Нэхэмжлэх INV-2026-0042", true, {"Гарын үсэг ирлээ.", "\"tobesigned\"", "INV-2026-0042"}},
        {"pades", "demo.pdf", true, {"Гарын үсэг ирлээ.", "\"signature\""}},
        {"register", "DEMO-REG-1001", true, {"Бүртгэл амжилттай", "\"Status\": \"Success\"", "\"Certificate\""}},
        {"login", "DEMO-REG-1002", true, {"Гарын үсэг ирлээ.", "\"SeasonCT\"", "demo-season-2026"}},
        {"bulk", "tender-demo.pdf", true, {"порталд илгээлээ", "\"SignResult\": 0"}},
        {"refuse", "Шилжүүлэг (сэжигтэй)", false, {"Та хүсэлтийг татгалзлаа.", "user_cancelled"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        fs::remove(channel() / (kPopup + ".json"));
        std::vector<std::string> visit{"/usr/bin/node", KK_BROWSER_VISIT, page_url(), "demo-" + c.kind, "answer-" + c.kind,
                                       (fs::path(KK_ARTEFACTS) / ("demo-page-" + c.kind + ".png")).string()};
        if (c.kind == "pades") visit.push_back("pades-signed-pdf=" + (home_ / "demo-signed.pdf").string());
        kktest::ChildProcess page(visit,
                                  {"PATH=/usr/bin:/bin", "HOME=" + home_.path().string()}, home_ / ("page-" + c.kind + ".log"));
        auto popup = kktest::page_report(channel(), kPopup, {c.popup_shows}, 120s);
        ASSERT_TRUE(popup.is_object()) << page.output() << demo_->output();
        ASSERT_THAT(popup["text"].get<std::string>(), HasSubstr(c.popup_shows)) << page.output();
        screenshot(c.kind + "-popup");
        if (c.approve)
            approve();
        else
            reject();

        ASSERT_EQ(page.wait(), 0) << page.output() << demo_->output();
        const std::string out = page.output();
        EXPECT_TRUE(out.starts_with(c.approve ? "ANSWER true " : "ANSWER false ")) << out;
        const auto answer = json::parse(out.substr(out.find(' ', 7) + 1));
        for (const auto& piece : c.answer_holds) EXPECT_THAT(answer.get<std::string>(), HasSubstr(piece));
        // The pop-up has shown its result before the next request comes.
        EXPECT_TRUE(until_popup(R"js(!!document.querySelector('[data-testid="result"]'))js", 120s));
    }

    // The page put the PAdES signature into its PDF: pdfsig finds it valid.
    auto pades = pdftest::pdfsig(home_ / "demo-signed.pdf");
    EXPECT_EQ(pades.signatures, 1) << pades.text;
    EXPECT_EQ(pades.valid, 1) << pades.text;
    EXPECT_THAT(pades.text, HasSubstr("Демо Хэрэглэгч"));

    // The demo portal received the signed document: pdfsig finds it valid.
    const fs::path requests = build_ / "demo/portal/requests";
    std::vector<kktest::FormPart> parts;
    for (int n = 0; fs::exists(requests / (std::to_string(n) + ".json")) && parts.empty(); ++n) {
        auto request = json::parse(kktest::read_file(requests / (std::to_string(n) + ".json")));
        if (request["method"] == "POST")
            parts = kktest::form_parts(request, kktest::read_file(requests / (std::to_string(n) + ".body")));
    }
    ASSERT_FALSE(parts.empty()) << "no upload reached the demo portal";
    kktest::write_file(home_ / "uploaded.pdf", parts[0].content);
    auto report = pdftest::pdfsig(home_ / "uploaded.pdf");
    EXPECT_EQ(report.valid, 1) << report.text;
    EXPECT_THAT(report.text, HasSubstr("Демо Хэрэглэгч"));
}

}  // namespace
