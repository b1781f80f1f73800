// A web page's request the whole way through the real program, under a
// private X server: the page runs in headless chromium, served from an origin
// the installation admits, and talks to the program's WebSocket; the program
// finds the SoftHSM token through its driver folder, checks the certificate
// against a CRL served beside the page, and raises its pop-up. The test acts
// in the pop-up's page as a user would (choosing, typing, Enter, Escape)
// through the shell test channel and reads what the page shows from its DOM.
// pdfsig, pdftoppm and the portal double judge what comes out; screenshots of
// each step stay in the build folder as artefacts.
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
#include "soft_token.hpp"
#include "test_support.hpp"
#include "util/encoding.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;

const std::string kTokenLabel = "KK End To End";
const std::string kHolder = "Бат Дорж";
const std::string kCertLabel = "Гарын үсэг E2E";
const std::string kPopup = "ws-popup";

class EndToEnd : public testing::Test {
protected:
    void SetUp() override {
        make_certificate();
        hsm_.init_token(kTokenLabel);
        hsm_.import_key_and_cert(kTokenLabel, pki_ / "e2e.key", pki_ / "e2e.pem", "e2e0000000000001", kCertLabel);
        // The program as installed: its driver folder beside it holds the token's driver.
        fs::create_directories(home_ / "bin/pkcs11-drivers");
        fs::copy_file(KK_APP, home_ / "bin/kavrelkey");
        fs::create_symlink(kktest::SoftHsm::kModule, home_ / "bin/pkcs11-drivers/libsofthsm2.so");
        kktest::write_file(home_ / "settings.json",
                           json{{"identifier", "mn.kavrel.kavrelkey.e2e"},
                                {"allowed_origins", {origin()}},
                                {"trusted_ca_files", {(pki_ / "chain.pem").string()}}}
                               .dump());
        fs::create_directories(channel());
        auto env = kktest::program_env(home_.path(), x_.display(), ws_port_);
        env.insert(env.end(), {"KAVRELKEY_TEST_CHANNEL=" + channel().string(),
                               "KAVRELKEY_SETTINGS=" + (home_ / "settings.json").string(),
                               "KAVRELKEY_CA_FILE=" + portal_.cert().string(),
                               "SOFTHSM2_CONF=" + (hsm_.dir() / "softhsm2.conf").string(),
                               "DBUS_SESSION_BUS_ADDRESS=" + bus_.address()});
        app_ = std::make_unique<kktest::ChildProcess>(std::vector<std::string>{(home_ / "bin/kavrelkey").string()},
                                                      env, home_ / "app.log");
        const std::string listening = "[WS] Listening on ws://127.0.0.1:" + std::to_string(ws_port_);
        ASSERT_THAT(app_->output_with(listening, 120s), HasSubstr(listening));
    }

    // The user's certificate under the test PKI's sub-CA, its CRL to be
    // fetched from the page's server.
    void make_certificate() {
        fs::copy(kktest::Pki::shared().dir, pki_, fs::copy_options::recursive);
        ::setenv("KK_CA_DIR", pki_.c_str(), 1);
        kktest::issue_cert(pki_, "e2e", "/C=MN/O=Test Org/CN=" + kHolder, "user", "subca",
                           "crlDistributionPoints = URI:" + origin() + "/subca.crl");
        fs::create_directories(www_);
        kktest::run_ok({"openssl", "crl", "-in", (pki_ / "subca.crl.pem").string(), "-outform", "DER", "-out",
                        (www_ / "subca.crl").string()});
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(page_port_); }
    std::string ws_url() const { return "ws://127.0.0.1:" + std::to_string(ws_port_) + "/"; }
    fs::path channel() const { return home_ / "channel"; }

    // The browser page driving one flow; its lines land in `log`.
    std::unique_ptr<kktest::ChildProcess> browser(std::vector<std::string> flow, const std::string& log) {
        std::vector<std::string> argv{"/usr/bin/node", KK_BROWSER_PAGE_DRIVER, std::to_string(page_port_),
                                      www_.string(), ws_url()};
        argv.insert(argv.end(), flow.begin(), flow.end());
        return std::make_unique<kktest::ChildProcess>(
            argv, std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home_.path().string()}, home_ / log);
    }

    bool until_popup(const std::string& script, std::chrono::seconds limit = 60s) {
        return kktest::until_in_page(channel(), kPopup, script, limit);
    }
    json in_popup(const std::string& script) { return kktest::run_in_page(channel(), kPopup, script)["value"]; }

    // The pop-up's request as its page shows it, once `req_type` is shown.
    json shown_request(const std::string& req_type) {
        EXPECT_TRUE(until_popup(R"js((() => {
            const t = document.querySelector('[data-testid="req-kind"]');
            return !!t && t.dataset.reqType === ")js" + req_type + R"js(";
        })())js"))
            << kktest::read_file(channel() / (kPopup + ".json"));
        return in_popup(R"js((() => {
            const text = (id) => document.querySelector(`[data-testid="${id}"]`)?.textContent ?? null;
            return { type: document.querySelector('[data-testid="req-kind"]').dataset.reqType, origin: text("req-origin"),
                     description: text("req-description"), preview: text("req-preview") };
        })())js");
    }

    // Picks the token and its certificate by name, types the PIN and approves with Enter. A
    // lone token is shown as a line of text rather than a list.
    void approve(const std::string& pin = kktest::SoftHsm::kUserPin) {
        ASSERT_TRUE(until_popup(R"js((() => {
            const pick = (id, wanted) => {
                const shown = document.querySelector(`[data-testid="${id}"]`);
                if (shown && !(shown instanceof HTMLSelectElement)) return shown.textContent.includes(wanted);
                const select = document.getElementById(id);
                const i = select ? [...select.options].findIndex((o) => o.textContent.includes(wanted)) : -1;
                if (i < 0) return false;
                if (select.selectedIndex !== i) {
                    select.selectedIndex = i;
                    select.dispatchEvent(new Event("change", { bubbles: true }));
                }
                return true;
            };
            return pick("popup-token", ")js" + kTokenLabel + R"js(") && pick("popup-cert", ")js" + kCertLabel + R"js(");
        })())js"))
            << kktest::read_file(channel() / (kPopup + ".json"));
        EXPECT_EQ(in_popup(R"js((() => {
            const pin = document.getElementById("popup-pin");
            pin.focus();
            pin.value = ")js" + pin + R"js(";
            pin.dispatchEvent(new InputEvent("input", { bubbles: true }));
            return document.querySelector('[data-testid="approve"]').disabled;
        })())js"),
                  false);
        in_popup(R"js(document.getElementById("popup-pin").dispatchEvent(
            new KeyboardEvent("keydown", { key: "Enter", bubbles: true })), true)js");
    }

    // The result the pop-up shows once "ws-result" has reached it.
    json shown_result() {
        EXPECT_TRUE(until_popup(R"js(!!document.querySelector('[data-testid="result"]'))js", 120s))
            << kktest::read_file(channel() / (kPopup + ".json"));
        return in_popup(R"js((() => {
            const r = document.querySelector('[data-testid="result"]');
            return { ok: r.dataset.ok, detail: r.querySelector('[data-testid="result-detail"]').textContent };
        })())js");
    }

    // Keeps a window's page as it looks now, at the window's 380 x 540.
    void screenshot(const std::string& name, const std::string& label = kPopup) {
        fs::create_directories(KK_ARTEFACTS);
        const json wanted{{"ok", true}, {"width", 380}, {"height", 540}};
        const fs::path png = fs::path(KK_ARTEFACTS) / ("e2e-" + name + ".png");
        EXPECT_EQ(kktest::sized_page_snapshot(channel(), label, png, 380, 540), wanted) << name;
    }

    kktest::XServer x_;
    kktest::SessionBus bus_;
    kktest::TempDir home_;
    kktest::SoftHsm hsm_;
    fs::path pki_ = home_ / "pki";
    fs::path www_ = home_ / "www";
    kktest::PortalServer portal_{home_ / "portal"};
    std::uint16_t ws_port_ = kktest::free_port();
    std::uint16_t page_port_ = kktest::free_port();
    std::unique_ptr<kktest::ChildProcess> app_;
};

TEST_F(EndToEnd, PadesFromABrowserPageApprovedInThePopup) {
    // The main window lists the token the program found in its driver folder.
    EXPECT_THAT(kktest::page_report(channel(), "main", {kTokenLabel})["text"].get<std::string>(), HasSubstr(kTokenLabel));
    screenshot("main-tokens", "main");

    auto page = browser({"pades", (home_ / "signed.pdf").string()}, "page.log");
    auto shown = shown_request("pades");
    EXPECT_EQ(shown["origin"], origin());
    EXPECT_EQ(shown["description"], "contract.pdf");
    screenshot("pades-request");
    approve();

    ASSERT_EQ(page->wait(), 0) << page->output() << app_->output();
    EXPECT_EQ(page->output(), "READY\nSIGNED\n");
    auto report = pdftest::pdfsig(home_ / "signed.pdf");
    EXPECT_EQ(report.signatures, 1) << report.text;
    EXPECT_EQ(report.valid, 1) << report.text;
    EXPECT_THAT(report.text, HasSubstr(kHolder));
    EXPECT_EQ(shown_result()["ok"], "true");
    screenshot("pades-result");
}

TEST_F(EndToEnd, BulkBatchPlacedByHandOnTheDrawnPage) {
    portal_.reply("status 200\n");
    portal_.serve("contract.pdf", pdftest::document(1));
    const auto red = pdftest::png(40, 20, 220, 0, 0);
    const json request{{"Command", 4},
                       {"Stamp", util::base64_encode(red)},
                       {"PDFFiles",
                        {{{"SignFileName", portal_.url() + "files/contract.pdf"}, {"SignedFileName", portal_.url() + "up"}}}}};
    auto page = browser({"send", request.dump()}, "page.log");
    shown_request("bulk_sign");
    EXPECT_THAT(kktest::page_report(channel(), kPopup, {"30% × 15%"})["text"].get<std::string>(), HasSubstr("30% × 15%"))
        << "the request's stamp box, as shares of the page";
    ASSERT_EQ(in_popup(R"js(document.querySelector('[data-testid="manual-stamp"]').click(), true)js"), true);
    screenshot("bulk-request");
    approve();

    // The downloaded document drawn by pdf.js; a click puts the stamp's centre
    // at 30 % across and 20 % down the page.
    ASSERT_TRUE(until_popup(R"js((() => {
        const box = document.querySelector('[data-testid="stamp-box"]');
        return !!box && parseFloat(box.style.height) > 0;
    })())js", 120s))
        << kktest::read_file(channel() / (kPopup + ".json")) << app_->output();
    in_popup(R"js((() => {
        const page = document.querySelector('[data-testid="pdf-canvas"]').getBoundingClientRect();
        const placer = document.querySelector('[data-testid="stamp-placer"]');
        placer.dispatchEvent(new MouseEvent("click",
            { bubbles: true, clientX: page.left + 0.3 * page.width, clientY: page.top + 0.2 * page.height }));
        placer.scrollIntoView({ block: "center" });
        return true;
    })())js");
    screenshot("bulk-placement");
    ASSERT_EQ(in_popup(R"js(document.querySelector('[data-testid="bulk-submit"]').click(), true)js"), true);

    ASSERT_EQ(page->wait(), 0) << page->output() << app_->output();
    EXPECT_THAT(page->output(), HasSubstr("\"SignResult\":0"));
    EXPECT_EQ(shown_result()["ok"], "true");
    screenshot("bulk-result");

    // The portal received the signed document with the stamp where it was put.
    auto parts = kktest::form_parts(portal_.request(1), portal_.body(1));
    ASSERT_FALSE(parts.empty());
    kktest::write_file(home_ / "uploaded.pdf", parts[0].content);
    auto report = pdftest::pdfsig(home_ / "uploaded.pdf");
    EXPECT_EQ(report.valid, 1) << report.text;
    auto raster = pdftest::render_page(home_ / "uploaded.pdf", 1);
    ASSERT_GT(raster.width, 0);
    auto pixel = [&](double fx, double fy) {
        const auto* p = raster.at(static_cast<int>(fx * raster.width), static_cast<int>(fy * raster.height));
        return std::vector<int>{p[0], p[1], p[2]};
    };
    // The box the request asked for (30 % by 15 % of the page) around the
    // clicked spot, filled by the red picture across its width.
    for (double x : {0.17, 0.3, 0.43}) {
        EXPECT_GT(pixel(x, 0.2)[0], 150) << "no stamp at " << x;
        EXPECT_LT(pixel(x, 0.2)[1], 80) << "no stamp at " << x;
    }
    EXPECT_GT(pixel(0.15, 0.925)[1], 200) << "the stamp kept its automatic place";
}

TEST_F(EndToEnd, EscapeRejectsTheRequest) {
    auto page = browser({"send", R"({"type":"e457cb50ed64bde0","data":"hello"})"}, "page.log");
    auto shown = shown_request("simple");
    EXPECT_EQ(shown["preview"], "hello");
    screenshot("simple-request");
    in_popup(R"js(document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })), true)js");

    ASSERT_EQ(page->wait(), 0) << page->output();
    EXPECT_EQ(page->output(), "REPLY {\"error\":\"user_cancelled\"}\n");
    auto shown_end = shown_result();
    EXPECT_EQ(shown_end["ok"], "false");
    EXPECT_THAT(shown_end["detail"].get<std::string>(), HasSubstr("татгалз"));
    screenshot("simple-rejected");
}

}  // namespace
