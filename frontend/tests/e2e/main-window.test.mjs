// The desktop client in headless chromium against the bridge double: each screen's main path
// and its error answers, and that bridge events meant for the pop-up change nothing.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { builtPages } from "./support.mjs";
import { fail, openWindow, pdfBase64 } from "./bridge-double.mjs";
import { CERT, FACTS, HEALTH, shot, STAMP_B64, STAMP_URL, TOKEN, until } from "./fixtures.mjs";

const pages = builtPages();

const BASE = {
  "plugin:app|version": "3.0.5",
  list_tokens: [TOKEN],
  token_health: HEALTH,
  get_token_facts: FACTS,
  get_available_drivers: ["/opt/kavrelkey/pkcs11-drivers/libsofthsm2.so"],
  get_certificates: [CERT],
  get_enrollment_setup: { endpoint: true, client_identity: true },
  get_announcements: [],
  set_announcement_unread: null,
  get_stamp: null,
  get_fonts: ["DejaVu Sans", "Noto Sans"],
};

async function open(answers = {}, options) {
  const w = await openWindow(pages.browser.context, pages.server.origin, "main", { ...BASE, ...answers }, options);
  await w.page.locator('[data-role-view="main"]').waitFor();
  return w;
}


async function openToken(w) {
  await w.page.getByTestId("token-item").click();
  await w.page.getByTestId("token-detail").waitFor();
}

describe("tokens and certificates", () => {
  it("lists the token with its health, opens its certificates and checks revocation", async () => {
    const w = await open({ check_revocation: null });
    await w.page.getByTestId("token-item").waitFor();
    assert.match(await w.page.getByTestId("token-item").textContent(), /Демо токен.*5f1c0a7e9b2d/);
    assert.match(await w.page.getByTestId("token-health").textContent(), /Бэлэн/);
    await shot(w.page, "main-tokens");
    await openToken(w);
    const card = w.page.getByTestId("cert-item");
    await card.waitFor();
    assert.match(await card.textContent(), /Бат-Эрдэнэ Болд.*Хүчинтэй.*Demo CA.*2025-01-01 — 2099-12-31/s);
    assert.deepEqual(w.argsOf("get_certificates"), [{ token: TOKEN }]);
    await w.page.getByTestId("check-revocation").click();
    await w.page.getByTestId("cert-outcome").waitFor();
    assert.equal(await w.page.getByTestId("cert-outcome").getAttribute("data-tone"), "success");
    assert.deepEqual(w.argsOf("check_revocation"), [{ cert: CERT }]);
    await shot(w.page, "main-certificates");
    await w.closeChecked();
  });

  it("explains a busy token and shows a revocation failure as the native side's text", async () => {
    const offline = "Гэрчилгээний хүчинтэйг шалгах боломжгүй (OCSP/CRL холбогдсонгүй)";
    const w = await open({ get_certificates: (_, i) => (i === 0 ? fail("token_busy") : [CERT]), check_revocation: fail(offline) });
    await openToken(w);
    await w.page.getByTestId("certs-error").waitFor();
    assert.match(await w.page.getByTestId("certs-error").textContent(), /Токен завгүй/);
    // An enrollment over the WebSocket wrote a certificate to this token: the list is read again.
    await w.emit("certs-changed", { ...CERT, slot_id: TOKEN.slot_id });
    await w.page.getByTestId("cert-item").waitFor();
    await w.page.getByTestId("check-revocation").click();
    await w.page.getByTestId("cert-outcome").waitFor();
    assert.equal(await w.page.getByTestId("cert-outcome").textContent(), offline);
    await w.closeChecked();
  });

  it("shows no tokens and a stalled driver", async () => {
    const w = await open({ list_tokens: [], token_health: { ...BASE.token_health, scanning: true, stalled: true, last_error: "C_GetSlotList failed" } });
    await w.page.getByTestId("no-tokens").waitFor();
    assert.match(await w.page.getByTestId("token-health").textContent(), /хариу өгөхгүй.*C_GetSlotList failed/s);
    await shot(w.page, "main-no-tokens");
    await w.closeChecked();
  });
});

describe("PIN tasks", () => {
  const cases = [
    { kind: "change", button: "ПИН солих", command: "change_pin", keys: ["oldPin", "newPin"] },
    { kind: "unblock", button: "ПИН тайлах", command: "unblock_pin", keys: ["puk", "newPin"] },
    { kind: "so", button: "SO ПИН солих", command: "change_so_pin", keys: ["oldSoPin", "newSoPin"] },
  ];
  const answers = [
    ["wrong_pin", "danger", /ПИН код буруу/],
    ["pin_locked", "danger", /түгжигдсэн/],
    [{ error: "Token 'Демо токен' not found" }, "warn", /токен олдсонгүй.*Token 'Демо токен' not found$/s],
    ["library_not_found", "danger", /драйвер/],
    ["success", "success", /Амжилттай/],
  ];
  for (const c of cases) {
    it(`${c.command} sends its keys and explains every outcome`, async () => {
      const w = await open({ [c.command]: (_, i) => answers[i][0] });
      await openToken(w);
      await w.page.getByRole("button", { name: c.button, exact: true }).click();
      const form = w.page.getByTestId(`pin-${c.kind}`);
      for (const [i, [, tone, text]] of answers.entries()) {
        await w.page.getByTestId("pin-old").fill("111111");
        await w.page.getByTestId("pin-new").fill("222222");
        await w.page.getByTestId("pin-repeat").fill("222222");
        await w.page.getByTestId("pin-repeat").press("Enter");
        await until(() => w.argsOf(c.command).length === i + 1, c.command);
        const outcome = w.page.getByTestId("pin-outcome");
        await outcome.waitFor();
        await w.page.waitForFunction(
          ([t]) => document.querySelector('[data-testid="pin-outcome"]')?.dataset.tone === t,
          [tone],
        );
        assert.match(await outcome.textContent(), text);
        if (i === 0 && c.kind === "change") await shot(w.page, "main-pin-wrong");
      }
      assert.deepEqual(w.argsOf(c.command)[0], { token: TOKEN, [c.keys[0]]: "111111", [c.keys[1]]: "222222" });
      assert.equal(await form.locator("input").first().inputValue(), "", "a changed PIN is not kept in the form");
      await w.closeChecked();
    });
  }

  it("will not send new PINs that differ", async () => {
    const w = await open({ change_pin: "success" });
    await openToken(w);
    await w.page.getByRole("button", { name: "ПИН солих", exact: true }).click();
    await w.page.getByTestId("pin-old").fill("1");
    await w.page.getByTestId("pin-new").fill("2");
    await w.page.getByTestId("pin-repeat").fill("3");
    assert.equal(await w.page.getByRole("button", { name: "Хадгалах" }).isDisabled(), true);
    await w.page.getByTestId("pin-repeat").press("Enter");
    assert.deepEqual(w.argsOf("change_pin"), []);
    await w.closeChecked();
  });
});

describe("enrollment", () => {
  it("requests a certificate and shows the CA's refusal as text", async () => {
    const refusal = "<b>EJBCA</b>: Wrong username or password";
    const w = await open({ create_certificate: (_, i) => (i === 0 ? fail(refusal) : CERT) });
    await openToken(w);
    await w.page.getByRole("button", { name: "Гэрчилгээ авах" }).click();
    await w.page.getByTestId("enroll-user").fill("bold");
    await w.page.getByTestId("enroll-password").fill("secret");
    await w.page.getByTestId("enroll-pin").fill("123456");
    await shot(w.page, "main-enroll");
    await w.page.getByTestId("enroll-pin").press("Enter");
    await w.page.getByTestId("enroll-outcome").waitFor();
    // A foreign text gets a Mongolian sentence; the CA's own words stay as the detail, as text.
    assert.match(await w.page.getByTestId("enroll-outcome").locator('[data-part="sentence"]').textContent(), /администратор/);
    assert.equal(await w.page.getByTestId("enroll-outcome").locator('[data-part="detail"]').textContent(), refusal);
    assert.equal(await w.page.getByTestId("enroll-outcome").locator("b").count(), 0);
    await w.page.getByTestId("enroll-pin").press("Enter");
    await w.page.waitForFunction(() => document.querySelector('[data-testid="enroll-outcome"]')?.dataset.tone === "success");
    assert.deepEqual(w.argsOf("create_certificate")[1], { token: TOKEN, pin: "123456", username: "bold", password: "secret" });
    await w.closeChecked();
  });
});

describe("signing and verifying", () => {
  it("signs a PDF with a placed stamp, asks where to save and saves it", async () => {
    const w = await open({
      "plugin:dialog|open": "/home/user/report.pdf",
      "plugin:dialog|save": "/home/user/report_signed.pdf",
      get_stamp: STAMP_URL,
      read_pdf_b64: pdfBase64({ content: "0 0 1 rg 50 700 300 80 re f" }),
      sign_file: { output_path: "/tmp/report_signed_1766000000.pdf", algorithm: "SHA256withRSA (PAdES)" },
      finalize_signed_file: null,
    });
    await w.page.getByTestId("tab-sign").click();
    await w.page.getByTestId("choose-file").click();
    await w.page.getByTestId("pdf-canvas").waitFor();
    // Drawn by pdf.js: a canvas has a size of its own (300 x 150) before.
    await w.page.waitForFunction(() => document.querySelector('[data-testid="pdf-canvas"]').style.width !== "");
    const canvas = await w.page.getByTestId("pdf-canvas").boundingBox();
    await w.page.getByTestId("stamp-placer").click({ position: { x: canvas.width * 0.5, y: canvas.height * 0.5 } });
    await w.page.getByTestId("sign-pin").fill("123456");
    await w.page.getByTestId("stamp-box").scrollIntoViewIfNeeded();
    await shot(w.page, "main-sign-pdf");
    await w.page.getByTestId("sign-pin").press("Enter");
    await w.page.waitForFunction(() => document.querySelector('[data-testid="sign-outcome"]')?.dataset.tone === "success");
    const [args] = w.argsOf("sign_file");
    assert.equal(args.filePath, "/home/user/report.pdf");
    assert.deepEqual([args.token, args.cert, args.pin], [TOKEN, CERT, "123456"]);
    assert.equal(args.placement.page, "first");
    assert.equal(args.stampB64, STAMP_B64, "the saved stamp goes as plain base64");
    assert.ok(Math.abs(args.placement.nx + args.placement.nw / 2 - 0.5) < 0.01, JSON.stringify(args.placement));
    assert.ok(Math.abs(args.placement.ny + args.placement.nh / 2 - 0.5) < 0.01, JSON.stringify(args.placement));
    assert.deepEqual(w.argsOf("plugin:dialog|save"), [{ title: "Гарын үсэгтэй файлыг хадгалах", defaultPath: "/home/user/report_signed.pdf" }]);
    assert.deepEqual(w.argsOf("finalize_signed_file"), [{ tempPath: "/tmp/report_signed_1766000000.pdf", destPath: "/home/user/report_signed.pdf" }]);
    assert.equal(await w.page.getByTestId("sign-pin").inputValue(), "");
    await shot(w.page, "main-signed");
    await w.closeChecked();
  });

  it("shows a signing failure and a cancelled destination, and verifies a detached signature", async () => {
    const w = await open({
      "plugin:dialog|open": (args, i) => ["/home/user/notes.txt", "/home/user/notes.txt", "/home/user/notes_signed.p7s"][i],
      "plugin:dialog|save": null,
      sign_file: (_, i) => (i === 0 ? fail("wrong_pin") : { output_path: "/tmp/notes_signed_1.p7s", algorithm: "SHA256withRSA" }),
      verify_file: (_, i) => (i === 0 ? fail("Signature invalid: digest mismatch") : true),
    });
    await w.page.getByTestId("tab-sign").click();
    await w.page.getByTestId("choose-file").click();
    await w.page.getByTestId("sign-cert").waitFor();
    await w.page.waitForFunction(() => document.querySelector('[data-testid="sign-cert"]').options.length === 1 && document.querySelector('[data-testid="sign-cert"]').value === "0");
    await w.page.getByTestId("sign-pin").fill("000000");
    await w.page.getByTestId("sign").click();
    await w.page.getByTestId("sign-outcome").waitFor();
    assert.match(await w.page.getByTestId("sign-outcome").textContent(), /ПИН код буруу/);
    assert.equal(w.argsOf("sign_file")[0].placement, undefined, "no stamp outside a PDF");
    await w.page.getByTestId("sign-pin").fill("123456");
    await w.page.getByTestId("sign").click();
    await w.page.waitForFunction(() => document.querySelector('[data-testid="sign-outcome"]')?.dataset.tone === "warn");
    assert.deepEqual(w.argsOf("finalize_signed_file"), [], "nothing is saved without a destination");

    await w.page.getByTestId("verify-file").click();
    await w.page.getByTestId("verify-sig").click();
    await w.page.getByTestId("verify-run").click();
    await w.page.getByTestId("verify-outcome").waitFor();
    const refused = w.page.getByTestId("verify-outcome");
    assert.match(await refused.locator('[data-part="sentence"]').textContent(), /^Гарын үсэг хүчингүй: .*\.p7s/);
    assert.equal(await refused.locator('[data-part="detail"]').textContent(), "Signature invalid: digest mismatch", "the native text is kept as the detail");
    assert.deepEqual(w.argsOf("plugin:dialog|open")[2].filters, [
      { name: "Гарын үсэг (.p7s)", extensions: ["p7s"] },
      { name: "Бүх файл", extensions: ["*"] },
    ]);
    await w.page.getByTestId("verify-run").click();
    await w.page.waitForFunction(() => document.querySelector('[data-testid="verify-outcome"]')?.dataset.tone === "success");
    assert.deepEqual(w.argsOf("verify_file")[0], { filePath: "/home/user/notes.txt", sigPath: "/home/user/notes_signed.p7s" });
    await w.page.getByTestId("verify").scrollIntoViewIfNeeded();
    await shot(w.page, "main-verify");
    await w.closeChecked();
  });

  it("shows a refused dialog call as text: the page reaches the dialog only through the allow-list", async () => {
    const { ALLOW_LIST } = await import("./bridge-double.mjs");
    const allowed = ALLOW_LIST.main.filter((key) => key !== "plugin:dialog|open");
    const w = await open({}, { allowed });
    await w.page.getByTestId("tab-sign").click();
    await w.page.getByTestId("choose-file").click();
    await w.page.getByTestId("sign-outcome").waitFor();
    assert.equal(await w.page.getByTestId("sign-outcome").locator('[data-part="detail"]').textContent(), "Command plugin:dialog|open not allowed by ACL");
    assert.deepEqual(w.refused, ["plugin:dialog|open"]);
    await w.page.close();
  });
});

describe("stamp and fonts", () => {
  it("saves, shows and clears the stamp, and lists the fonts", async () => {
    let saved = null;
    const w = await open({
      "plugin:dialog|open": "/home/user/stamp.png",
      get_stamp: () => saved,
      save_stamp: () => ((saved = STAMP_URL), null),
      clear_stamp: () => ((saved = null), null),
    });
    await w.page.getByTestId("tab-stamp").click();
    await w.page.getByTestId("font").first().waitFor();
    assert.deepEqual(await w.page.getByTestId("font").allTextContents(), ["DejaVu Sans", "Noto Sans"]);
    await w.page.getByTestId("stamp-choose").click();
    await w.page.getByTestId("stamp-preview").locator("img").waitFor();
    assert.deepEqual(w.argsOf("save_stamp"), [{ srcPath: "/home/user/stamp.png" }]);
    assert.deepEqual(w.argsOf("plugin:dialog|open")[0].filters, [{ name: "Зураг", extensions: ["png", "jpg", "jpeg"] }]);
    await shot(w.page, "main-stamp");
    await w.page.getByTestId("stamp-clear").click();
    // Cleared, the default stamp is what a PDF gets, and the screen says so.
    await w.page.getByTestId("default-stamp").waitFor();
    await w.page.getByTestId("stamp-default-note").waitFor();
    await shot(w.page, "main-stamp-default");
    await w.closeChecked();
  });
});

describe("announcements", () => {
  it("counts the unread for the tray, marks them read and opens their links", async () => {
    const w = await open({ open_external_url: null });
    await w.emit("announcement", [
      { id: "n1", title: "Шинэ хувилбар 3.1 гарлаа", url: "https://example.test/3.1" },
      { id: "n2", title: "Засвар үйлчилгээ", url: null },
    ]);
    await w.page.getByTestId("unread-badge").waitFor();
    assert.equal(await w.page.getByTestId("unread-badge").textContent(), "2");
    await until(() => w.argsOf("set_announcement_unread").some((a) => a.count === 2), "count 2");
    await w.page.getByTestId("tab-news").click();
    await shot(w.page, "main-announcements");
    await w.page.getByTestId("news-item").first().click();
    await until(() => w.argsOf("set_announcement_unread").at(-1).count === 1, "count 1");
    assert.deepEqual(w.argsOf("open_external_url"), [{ url: "https://example.test/3.1" }]);
    // An empty feed leaves nothing to read, and the tray's dot goes out.
    await w.emit("announcement", []);
    await w.page.getByTestId("no-news").waitFor();
    await until(() => w.argsOf("set_announcement_unread").at(-1).count === 0, "count 0");
    await w.page.getByTestId("unread-badge").waitFor({ state: "detached" });
    await w.closeChecked();
  });

  it("tells the user when a link cannot be opened, with the address to copy", async () => {
    const refusal = "Холбоос хэт урт эсвэл зөвшөөрөгдөөгүй тэмдэгт агуулсан тул нээгдсэнгүй";
    const w = await open({ open_external_url: (_, i) => (i === 0 ? fail(refusal) : null) });
    await w.emit("announcement", [{ id: "n1", title: "Шинэ хувилбар", url: "https://example.test/a b" }]);
    await w.page.getByTestId("tab-news").click();
    await w.page.getByTestId("news-item").click();
    const error = w.page.getByTestId("news-link-error");
    await error.waitFor();
    assert.equal(await error.getAttribute("role"), "alert");
    assert.match(await error.textContent(), /нээж чадсангүй.*хөтөч/);
    assert.equal(await w.page.getByTestId("news-link-url").textContent(), "https://example.test/a b");
    assert.equal(await w.page.getByTestId("news-link-detail").textContent(), refusal);
    await shot(w.page, "main-announcement-link-failed");
    // Opened the next time, the message goes.
    await w.page.getByTestId("news-item").click();
    await error.waitFor({ state: "detached" });
    await w.closeChecked();
  });

  it("keeps what was read across a reload of the page", async () => {
    const feed = [{ id: "n1", title: "A" }, { id: "n2", title: "B" }];
    const w = await open({ get_announcements: feed });
    await w.page.getByTestId("tab-news").click();
    await w.page.getByTestId("read-all").click();
    await w.page.getByTestId("unread-badge").waitFor({ state: "detached" });
    await w.page.reload();
    await w.page.getByTestId("news-item").first().waitFor({ state: "detached" }).catch(() => {});
    await w.page.locator('[data-role-view="main"]').waitFor();
    await until(() => w.argsOf("get_announcements").length === 2, "second load");
    await until(() => w.argsOf("set_announcement_unread").at(-1)?.count === 0, "count 0");
    assert.equal(await w.page.getByTestId("unread-badge").count(), 0);
    await w.closeChecked();
  });
});

describe("events of the pop-up", () => {
  it("main acts on none of the bridge's request events", async () => {
    const w = await open();
    await w.page.getByTestId("token-item").waitFor();
    await w.replied("get_token_facts");
    const before = await w.page.locator("main").innerHTML();
    const request = { id: "r1", req_type: "pades", description: "main-must-not-show-this", data_preview: "x", origin: "https://portal.test" };
    for (const [event, payload] of [
      ["ws-request", request],
      ["ws-pades-ready", { id: "r1" }],
      ["ws-upload-progress", { id: "r1", index: 0, name: "a.pdf", percent: 50, phase: "upload", total: 1 }],
      ["ws-saved-dir", { id: "r1", path: "/tmp/x" }],
      ["ws-bulk-ready", { id: "r1", files: [], stamp: null }],
      ["ws-result", { id: "r1", detail: "ok", ok: true }],
    ])
      assert.equal(await w.emit(event, payload), 0, `main listens to ${event}`);
    assert.equal(await w.page.locator("main").innerHTML(), before);
    assert.equal(w.calls.filter(([n]) => /ws_request|bulk_placement/.test(n)).length, 0);
    await w.closeChecked();
  });
});
