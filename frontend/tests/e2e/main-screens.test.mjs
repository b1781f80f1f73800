// The desktop client's screens for what a new user met: the default stamp and the signing's
// warnings, the page number and the stamp's shape, the token list's states, the PIN length
// rule, enrollment that cannot be made, who signed a verified file, explained errors, the
// tabs' keys and the layout at the window's own size (380 x 540), all read from the DOM.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { builtPages } from "./support.mjs";
import { fail, openWindow, pdfBase64 } from "./bridge-double.mjs";
import { CERT, FACTS, HEALTH, shot, STAMP_B64, TOKEN, until } from "./fixtures.mjs";

const pages = builtPages();

// SoftHSM's spare slot: a token record with nothing set up.
const SPARE = { ...TOKEN, slot_id: 4, label: "", serial: "a1b2c3d4e5f60718" };

const BASE = {
  "plugin:app|version": "3.0.5",
  list_tokens: [TOKEN],
  token_health: HEALTH,
  get_token_facts: FACTS,
  get_available_drivers: ["/opt/kavrelkey/pkcs11-drivers/libsofthsm2.so"],
  get_certificates: [CERT],
  get_announcements: [],
  set_announcement_unread: null,
  get_stamp: null,
  get_fonts: [],
  get_enrollment_setup: { endpoint: true, client_identity: true },
};

async function open(answers = {}) {
  const w = await openWindow(pages.browser.context, pages.server.origin, "main", { ...BASE, ...answers });
  await w.page.locator('[data-role-view="main"]').waitFor();
  return w;
}

/** Whether the element lies wholly inside the window, as the user sees it without scrolling. */
async function inView(page, testid) {
  return page.getByTestId(testid).evaluate((el) => {
    const r = el.getBoundingClientRect();
    return r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth && r.height > 0;
  });
}

/** Waits until pdf.js has drawn the page: the canvas has no size of its own before (300 x 150). */
async function pdfShown(w) {
  await w.page.getByTestId("pdf-canvas").waitFor();
  await w.page.waitForFunction(() => document.querySelector('[data-testid="pdf-canvas"]').style.width !== "");
}

describe("stamp on a signed PDF", () => {
  it("with no saved stamp sends the default one, and shows every warning the signing answers", async () => {
    const warnings = ["stamp failed (non-fatal): Unsupported PNG colour type", "Баримт баталгаажсан тул тамгыг зөвхөн эхний хуудсанд дарлаа."];
    const w = await open({
      "plugin:dialog|open": "/home/user/report_2024_final.pdf",
      "plugin:dialog|save": "/home/user/report_2024_final_signed.pdf",
      read_pdf_b64: pdfBase64({ content: "0.9 0.9 0.9 rg 40 40 515 762 re f" }),
      sign_file: { output_path: "/tmp/report_2024_final_signed_1.pdf", algorithm: "SHA256withRSA (PAdES)", warnings },
      finalize_signed_file: null,
    });
    await w.page.getByTestId("tab-sign").click();
    await w.page.getByTestId("choose-file").click();
    await pdfShown(w);
    await w.page.getByTestId("default-stamp-note").waitFor();
    await w.page.getByTestId("stamp-box").locator("img").waitFor();
    await w.page.getByTestId("stamp-box").scrollIntoViewIfNeeded();
    await shot(w.page, "main-sign-default-stamp");
    await w.page.getByTestId("sign-pin").fill("123456");
    await w.page.getByTestId("sign-pin").press("Enter");
    await w.page.waitForFunction(() => document.querySelector('[data-testid="sign-outcome"]')?.dataset.tone === "success");
    const [args] = w.argsOf("sign_file");
    assert.equal(args.stampB64, STAMP_B64, "the default stamp, as plain base64");
    assert.ok(args.placement.nw > 0 && args.placement.nh > 0, JSON.stringify(args.placement));
    const shown = w.page.getByTestId("sign-warning");
    assert.equal(await shown.count(), 2);
    assert.deepEqual(await shown.evaluateAll((all) => all.map((n) => n.dataset.tone)), ["warn", "warn"]);
    assert.match(await shown.nth(0).locator('[data-part="sentence"]').textContent(), /тамгыг зурж чадсангүй/);
    assert.equal(await shown.nth(0).locator('[data-part="detail"]').textContent(), warnings[0]);
    assert.equal(await shown.nth(1).textContent(), warnings[1]);
    await shown.nth(1).scrollIntoViewIfNeeded();
    await shot(w.page, "main-sign-warnings");
    await w.closeChecked();
  });

  it("takes a page by its number, keeps the image's shape and zooms the preview", async () => {
    const w = await open({
      "plugin:dialog|open": "/home/user/contract.pdf",
      read_pdf_b64: pdfBase64({ pages: 3, content: "0.9 0.9 0.9 rg 40 40 515 762 re f" }),
      sign_file: { output_path: "/tmp/contract_signed_1.pdf", algorithm: "SHA256withRSA (PAdES)" },
      "plugin:dialog|save": null,
    });
    await w.page.getByTestId("tab-sign").click();
    await w.page.getByTestId("choose-file").click();
    await pdfShown(w);
    const width = await w.page.getByTestId("pdf-canvas").evaluate((c) => c.getBoundingClientRect().width);
    assert.ok(width >= 300, `the page fills the card: ${width}px`);
    await w.page.getByTestId("sign-page").selectOption("number");
    await w.page.getByTestId("sign-page-number").fill("7");
    assert.equal(await w.page.getByTestId("sign-page-number").inputValue(), "3", "no page past the last");
    await w.page.getByTestId("sign-page-number").fill("2");
    await w.page.getByTestId("zoom-in").click();
    await w.page.waitForFunction((before) => document.querySelector('[data-testid="pdf-canvas"]').getBoundingClientRect().width > before * 1.4, width);
    assert.equal(await w.page.getByTestId("zoom-level").textContent(), "150%");
    await w.page.getByTestId("sign-page-number").scrollIntoViewIfNeeded();
    await shot(w.page, "main-sign-page-number-zoom");
    await w.page.getByTestId("sign-pin").fill("123456");
    await w.page.getByTestId("sign").click();
    await until(() => w.argsOf("sign_file").length === 1, "sign_file");
    const { placement } = w.argsOf("sign_file")[0];
    assert.equal(placement.page, "2");
    // The default stamp is square: on an A4 page its box is as high as wide in points.
    assert.ok(Math.abs(placement.nh - (placement.nw * 595) / 842) < 0.002, JSON.stringify(placement));
    await w.closeChecked();
  });
});

describe("stamp that cannot be had", () => {
  it("signs no PDF with an empty stamp box: it says what to do instead", async () => {
    const w = await open({ "plugin:dialog|open": "/home/user/report.pdf", read_pdf_b64: pdfBase64(), sign_file: { output_path: "/tmp/x.pdf", algorithm: "SHA256withRSA (PAdES)" } });
    await w.page.route("**/default_stamp.png", (route) => route.abort());
    await w.page.getByTestId("tab-sign").click();
    await w.page.getByTestId("choose-file").click();
    await pdfShown(w);
    await w.page.getByTestId("sign-pin").fill("123456");
    await w.page.getByTestId("sign").click();
    await w.page.waitForFunction(() => document.querySelector('[data-testid="sign-outcome"]')?.dataset.tone === "warn");
    assert.match(await w.page.getByTestId("sign-outcome").textContent(), /Тамганы зураг уншигдсангүй/);
    assert.deepEqual(w.argsOf("sign_file"), []);
    // The aborted image load is the browser's console error, not the page's.
    w.problems.length = 0;
    await w.closeChecked();
  });
});

describe("token list", () => {
  it("shows a slot that was never set up as such, offering nothing, and no card-reader guess", async () => {
    const w = await open({
      "plugin:dialog|open": "/home/user/notes.txt",
      list_tokens: [SPARE, TOKEN],
      get_token_facts: ({ token }) => (token.serial === SPARE.serial ? { initialized: false, min_pin_len: 4, max_pin_len: 255 } : FACTS),
    });
    await w.page.locator('[data-testid="token-item"][data-unset="true"]').waitFor();
    const items = w.page.getByTestId("token-item");
    assert.match(await items.nth(0).textContent(), /Тохируулаагүй токен/);
    assert.match(await items.nth(1).textContent(), /Демо токен/);
    assert.match(await w.page.getByTestId("token-health").textContent(), /Бэлэн/);
    assert.equal(await w.page.getByText("Карт уншигч").count(), 0);
    assert.equal(w.argsOf("get_card_present").length, 0);
    await shot(w.page, "main-tokens-unset-slot");
    await items.nth(0).click();
    await w.page.getByTestId("token-unset").waitFor();
    assert.equal(await w.page.getByTestId("open-pin-change").count(), 0);
    assert.equal(await w.page.getByTestId("open-enroll").count(), 0);
    assert.equal(w.argsOf("get_certificates").length, 0);
    await shot(w.page, "main-token-unset");
    // The signing picker offers only the token that is set up.
    await w.page.getByTestId("tab-sign").click();
    await w.page.getByTestId("choose-file").click();
    await w.page.getByTestId("sign-token").waitFor();
    assert.deepEqual(await w.page.getByTestId("sign-token").locator("option").allTextContents(), ["Демо токен"]);
    await w.closeChecked();
  });

  it("with no driver says so instead of ready; with a driver and no token asks to plug it in", async () => {
    for (const [drivers, card, chip, name] of [
      [[], "no-driver", /Драйвер суулгаагүй/, "main-no-driver"],
      [["/opt/kavrelkey/pkcs11-drivers/libsofthsm2.so"], "no-tokens", /Токен залгаагүй/, "main-driver-no-token"],
    ]) {
      const w = await open({ list_tokens: [], get_available_drivers: drivers });
      await w.page.getByTestId(card).waitFor();
      const health = await w.page.getByTestId("token-health").textContent();
      assert.match(health, chip);
      assert.doesNotMatch(health, /Бэлэн/);
      await shot(w.page, name);
      await w.closeChecked();
    }
  });
});

describe("PIN change", () => {
  it("states the token's length rule, refuses a code outside it, and keeps the mismatch and Save in view", async () => {
    const w = await open({ get_token_facts: { initialized: true, min_pin_len: 6, max_pin_len: 8 }, change_pin: "success" });
    await w.replied("get_token_facts");
    await w.page.getByTestId("token-item").click();
    await w.page.getByTestId("open-pin-change").click();
    assert.equal(await w.page.getByTestId("pin-rule").textContent(), "ПИН 6–8 тэмдэгттэй байна.");
    await w.page.getByTestId("pin-old").fill("123456");
    await w.page.getByTestId("pin-new").fill("123");
    await w.page.getByTestId("pin-length-error").waitFor();
    assert.equal(await w.page.getByTestId("pin-save").isDisabled(), true);
    await w.page.getByTestId("pin-new").fill("654321");
    await w.page.getByTestId("pin-repeat").fill("654320");
    await w.page.getByTestId("pin-mismatch").waitFor();
    // At the window's own size, without scrolling.
    assert.equal(await w.page.getByTestId("main-panel").evaluate((el) => el.scrollTop), 0);
    assert.equal(await inView(w.page, "pin-mismatch"), true, "the mismatch is in view");
    assert.equal(await inView(w.page, "pin-save"), true, "Save is in view");
    await shot(w.page, "main-pin-mismatch");
    await w.page.getByTestId("pin-repeat").fill("654321");
    await w.page.getByTestId("pin-save").click();
    await until(() => w.argsOf("change_pin").length === 1, "change_pin");
    await w.closeChecked();
  });

  it("explains the token's length refusal when the driver tells no rule", async () => {
    const refusal = "Function::SetPIN: PKCS11 error: The specified PIN is too long or too short";
    const w = await open({ get_token_facts: { initialized: true, min_pin_len: null, max_pin_len: null }, change_pin: { error: refusal } });
    await w.replied("get_token_facts");
    await w.page.getByTestId("token-item").click();
    await w.page.getByTestId("open-pin-change").click();
    assert.equal(await w.page.getByTestId("pin-rule").count(), 0);
    for (const id of ["pin-old", "pin-new", "pin-repeat"]) await w.page.getByTestId(id).fill(id === "pin-old" ? "123456" : "1");
    await w.page.getByTestId("pin-save").click();
    const outcome = w.page.getByTestId("pin-outcome");
    await outcome.waitFor();
    assert.match(await outcome.locator('[data-part="sentence"]').textContent(), /урт/);
    assert.equal(await outcome.locator('[data-part="detail"]').textContent(), refusal);
    await shot(w.page, "main-pin-length-refused");
    await w.closeChecked();
  });
});

describe("enrollment", () => {
  it("says what the installation lacks and makes no key", async () => {
    const w = await open({ get_enrollment_setup: { endpoint: false, client_identity: false }, create_certificate: CERT });
    await w.page.getByTestId("token-item").click();
    await w.page.getByTestId("open-enroll").click();
    await w.page.getByTestId("enroll-unavailable").waitFor();
    assert.equal(await w.page.getByTestId("enroll-missing").locator("li").count(), 2);
    assert.equal(await w.page.getByTestId("enroll-user").count(), 0);
    assert.equal(w.argsOf("create_certificate").length, 0);
    await shot(w.page, "main-enroll-unavailable");
    await w.closeChecked();
  });
});

describe("verification", () => {
  it("shows who signed, the certificate's validity and checks its revocation", async () => {
    const w = await open({
      "plugin:dialog|open": (_, i) => ["/home/user/notes.txt", "/home/user/notes_signed.p7s"][i],
      verify_file: true,
      get_signature_signer: CERT,
      check_revocation: null,
    });
    await w.page.getByTestId("tab-sign").click();
    await w.page.getByTestId("verify-file").click();
    await w.page.getByTestId("verify-sig").click();
    await w.page.getByTestId("verify-run").click();
    await w.page.getByTestId("signer").waitFor();
    assert.equal(await w.page.getByTestId("signer-name").textContent(), "Бат-Эрдэнэ Болд");
    assert.match(await w.page.getByTestId("signer-validity").textContent(), /2025-01-01 — 2099-12-31 \(хүчинтэй\)/);
    assert.deepEqual(w.argsOf("get_signature_signer"), [{ sigPath: "/home/user/notes_signed.p7s" }]);
    await w.page.getByTestId("signer-revocation").click();
    await w.page.waitForFunction(() => document.querySelector('[data-testid="signer-revocation-outcome"]')?.dataset.tone === "success");
    assert.deepEqual(w.argsOf("check_revocation"), [{ cert: CERT }]);
    await w.page.getByTestId("signer-revocation-outcome").scrollIntoViewIfNeeded();
    await shot(w.page, "main-verify-signer");
    await w.closeChecked();
  });

  it("explains a file that is no signature, with the native text as its detail", async () => {
    const text = "Cannot parse .p7s: Expected tag 0x30 got 0x25";
    const w = await open({ "plugin:dialog|open": (_, i) => ["/home/user/a.pdf", "/home/user/a.pdf"][i], verify_file: fail(text) });
    await w.page.getByTestId("tab-sign").click();
    await w.page.getByTestId("verify-file").click();
    await w.page.getByTestId("verify-sig").click();
    await w.page.getByTestId("verify-run").click();
    const outcome = w.page.getByTestId("verify-outcome");
    await outcome.waitFor();
    assert.match(await outcome.locator('[data-part="sentence"]').textContent(), /\.p7s гарын үсгийн файл биш/);
    assert.equal(await outcome.locator('[data-part="detail"]').textContent(), text);
    assert.equal(await w.page.getByTestId("signer").count(), 0);
    await outcome.scrollIntoViewIfNeeded();
    await shot(w.page, "main-verify-not-p7s");
    await w.closeChecked();
  });

  it("explains a certificate viewer that the desktop lacks", async () => {
    const text = "no application is set to open application/pkix-cert files";
    const w = await open({ open_cert_viewer: fail(text) });
    await w.page.getByTestId("token-item").click();
    await w.page.getByRole("button", { name: "Харах" }).click();
    const outcome = w.page.getByTestId("cert-outcome");
    await outcome.waitFor();
    assert.match(await outcome.locator('[data-part="sentence"]').textContent(), /нээх програм/);
    assert.equal(await outcome.locator('[data-part="detail"]').textContent(), text);
    await shot(w.page, "main-cert-viewer-missing");
    await w.closeChecked();
  });
});

describe("tabs and layout", () => {
  it("moves between tabs with the arrow keys, Home and End, each opening at its top", async () => {
    const w = await open({ "plugin:dialog|open": "/home/user/report.pdf", read_pdf_b64: pdfBase64() });
    const selected = () => w.page.locator('[role="tab"][aria-selected="true"]').getAttribute("data-testid");
    const focused = () => w.page.evaluate(() => document.activeElement?.dataset.testid);
    await w.page.getByTestId("tab-tokens").focus();
    for (const [key, tab] of [["ArrowRight", "tab-sign"], ["End", "tab-news"], ["ArrowRight", "tab-tokens"], ["ArrowLeft", "tab-news"], ["Home", "tab-tokens"]]) {
      await w.page.keyboard.press(key);
      assert.equal(await selected(), tab, key);
      assert.equal(await focused(), tab, key);
    }
    assert.deepEqual(await w.page.getByRole("tab").evaluateAll((all) => all.map((t) => t.tabIndex)), [0, -1, -1, -1]);
    // A scrolled tab does not hand its scroll to the next one.
    await w.page.getByTestId("tab-sign").click();
    await w.page.getByTestId("choose-file").click();
    await pdfShown(w);
    await w.page.getByTestId("main-panel").evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
    assert.ok((await w.page.getByTestId("main-panel").evaluate((el) => el.scrollTop)) > 0);
    await w.page.getByTestId("tab-stamp").click();
    await w.page.getByTestId("stamp-screen").waitFor();
    assert.equal(await w.page.getByTestId("main-panel").evaluate((el) => el.scrollTop), 0);
    await w.closeChecked();
  });

  it("shows a file name's underscores, the whole serial and selects with one border", async () => {
    const w = await open({ "plugin:dialog|open": "/home/user/tender_report_2024_q4_final_version.pdf", read_pdf_b64: pdfBase64() });
    await w.page.getByTestId("tab-sign").click();
    await w.page.getByTestId("choose-file").click();
    await w.page.getByTestId("sign-token-serial").waitFor();
    // The name's line box is tall enough for "_" below the baseline: nothing is clipped upright.
    const name = await w.page.getByTestId("choose-file").locator(".kk-filename").evaluate((el) => ({
      clipped: el.scrollHeight > el.clientHeight,
      lineHeight: parseFloat(getComputedStyle(el).lineHeight),
      fontSize: parseFloat(getComputedStyle(el).fontSize),
    }));
    assert.equal(name.clipped, false);
    assert.ok(name.lineHeight >= name.fontSize * 1.3, JSON.stringify(name));
    const serial = await w.page.getByTestId("sign-token-serial").evaluate((el) => ({ text: el.textContent, cut: el.scrollWidth > el.clientWidth }));
    assert.match(serial.text, new RegExp(TOKEN.serial));
    assert.equal(serial.cut, false);
    const select = await w.page.getByTestId("sign-token").evaluate((el) => {
      const style = getComputedStyle(el);
      return { appearance: style.appearance, border: style.borderTopWidth, background: style.backgroundColor };
    });
    assert.deepEqual(select, { appearance: "none", border: "0px", background: "rgba(0, 0, 0, 0)" });
    await shot(w.page, "main-sign-file-chosen");
    await w.closeChecked();
  });
});
