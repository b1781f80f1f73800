// The approval pop-up in headless chromium against the bridge double: every request kind shown
// as text, approval with its PIN codes, files, bulk placement on a drawn page, progress and
// result, a second request replacing the first, and announcements ignored; at 380 x 540 what is
// approved stays in view beside the PIN and the buttons, hidden characters are marked, the whole
// data can be read, and the certificate a request names is preselected.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { builtPages } from "./support.mjs";
import { fail, openWindow, pdfBase64 } from "./bridge-double.mjs";
import { CERT, OTHER_CERT, OTHER_TOKEN, shot, STAMP_B64, STAMP_URL, TOKEN, until, wsRequest } from "./fixtures.mjs";

const pages = builtPages();

const BASE = {
  "plugin:app|version": "3.0.5",
  list_tokens: [TOKEN],
  get_certificates: [CERT],
  approve_ws_request: null,
  reject_ws_request: null,
  "plugin:window|hide": null,
  get_ws_request_details: null,
};

const request = wsRequest;

async function open(answers = {}) {
  const w = await openWindow(pages.browser.context, pages.server.origin, "ws-popup", { ...BASE, ...answers });
  await w.page.getByTestId("waiting").waitFor();
  return w;
}


/** Shows `req` and waits until its token (and certificate) are chosen. */
async function show(w, req) {
  await w.emit("ws-request", req);
  await w.page.locator(`[data-request-id="${req.id}"]`).waitFor();
  await w.page.getByTestId("popup-token").waitFor();
  if (req.req_type !== "create_cert")
    await w.page.waitForFunction(() => document.querySelector('[data-testid="popup-cert"]')?.value === "0");
}

async function typePinAndEnter(w, pin) {
  await w.page.getByTestId("popup-pin").fill(pin);
  await w.page.getByTestId("popup-pin").press("Enter");
}

describe("every request kind", () => {
  // Every kind the bridge sends.
  const kinds = ["simple", "structured", "encrypt", "raw", "pades", "register", "login", "encrypt_upload", "bulk_sign", "create_cert"];
  // The kinds whose preview is data of their own (portal requests preview their RegID, an
  // enrollment the certificate's name: each is shown once, in its own row).
  const PREVIEWED = ["simple", "structured", "encrypt", "raw", "pades"];
  it("shows its kind, origin, description and data as text only", async () => {
    const w = await open();
    for (const [i, kind] of kinds.entries()) {
      const req = request({
        id: `k${i}`,
        req_type: kind,
        description: `<img src=x onerror="window.__injected=1"> ${kind}`,
        data_preview: `<script>window.__injected=2</script>{"amount":1000}`,
        reg_id: kind === "register" ? "УБ12345678" : null,
        upload_path: kind === "encrypt_upload" ? "https://portal.example.mn/upload" : null,
        pdf_files: kind === "bulk_sign" ? ["гэрээ-1.pdf", "гэрээ-2.pdf"] : null,
        stamp: kind === "pades" ? STAMP_URL : null,
        sign_box_w: kind === "bulk_sign" ? 0.3 : null,
        sign_box_h: kind === "bulk_sign" ? 0.15 : null,
      });
      await w.emit("ws-request", req);
      await w.page.locator(`[data-request-id="k${i}"]`).waitFor();
      assert.equal(await w.page.getByTestId("req-kind").getAttribute("data-req-type"), kind);
      assert.doesNotMatch((await w.page.getByTestId("req-kind").textContent()).replace("PDF", ""), /[A-Za-z_]/, "the kind in words");
      assert.equal(await w.page.getByTestId("req-origin").textContent(), "https://portal.example.mn");
      assert.equal(await w.page.getByTestId("req-description").textContent(), req.description);
      if (PREVIEWED.includes(kind)) assert.equal(await w.page.getByTestId("req-preview").textContent(), req.data_preview);
      else assert.equal(await w.page.getByTestId("req-preview").count(), 0, `${kind} previews nothing of its own`);
      if (kind === "bulk_sign") assert.match(await w.page.getByTestId("request-summary").textContent(), /30% × 15%/, "the box as shares of the page");
      assert.equal(await w.page.locator('[data-testid="request-summary"] script, [data-testid="request-summary"] img[src="x"]').count(), 0);
      assert.equal(await w.page.getByTestId("popup-cert").count(), kind === "create_cert" ? 0 : 1, kind);
      await w.page.getByTestId("popup-token").waitFor();
      await shot(w.page, `popup-${kind}`);
    }
    assert.deepEqual(await w.page.evaluate(() => window.__injected), undefined);
    await w.closeChecked();
  });
});

describe("approval", () => {
  it("a PAdES request: Enter approves with the stamp as plain base64, then progress and result", async () => {
    const w = await open();
    await show(w, request({ req_type: "pades", description: "Гэрээ.pdf", stamp: STAMP_URL }));
    await typePinAndEnter(w, "123456");
    await w.page.getByTestId("running").waitFor();
    assert.deepEqual(w.argsOf("approve_ws_request"), [{ id: "r1", token: TOKEN, pin: "123456", cert: CERT, stampB64: STAMP_B64 }]);
    await w.emit("ws-pades-ready", { id: "r1" });
    await w.page.getByText("Баримтын өгөгдлийг хүлээж байна…").waitFor();
    await shot(w.page, "popup-running");
    await w.emit("ws-result", { id: "r1", detail: "signed", ok: true });
    await w.page.getByTestId("result").waitFor();
    assert.equal(await w.page.getByTestId("result").getAttribute("data-ok"), "true");
    assert.match(await w.page.getByTestId("result-detail").textContent(), /гарын үсгийг https:\/\/portal\.example\.mn хуудсанд илгээлээ/);
    await shot(w.page, "popup-result-ok");
    await w.page.getByTestId("close").click();
    await until(() => w.argsOf("plugin:window|hide").length === 1, "hide");
    const stored = await w.page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    assert.ok(!stored.includes("123456"), "the PIN is never stored");
    await w.closeChecked();
  });

  it("a PIN code keeps the request waiting; the right PIN then completes it", async () => {
    const codes = ["wrong_pin", "wrong_pin_count_low", "wrong_pin_final_try", "pin_locked", "token_busy"];
    const w = await open({ approve_ws_request: (_, i) => (i < codes.length ? fail(codes[i]) : null) });
    const logged = [];
    w.page.on("console", (m) => logged.push(m.text()));
    await show(w, request({ req_type: "login" }));
    const texts = [/ПИН код буруу/, /цөөхөн/, /Сүүлийн ганц/, /түгжигдсэн/, /Токен завгүй/];
    for (const [i, code] of codes.entries()) {
      await typePinAndEnter(w, `00000${i}`);
      await until(() => w.argsOf("approve_ws_request").length === i + 1, code);
      await w.page.waitForFunction(([n]) => document.querySelector('[data-testid="approve-outcome"]')?.textContent.match(new RegExp(n)), [texts[i].source]);
      assert.equal(await w.page.getByTestId("approve-form").count(), 1, `${code} leaves the request waiting`);
      if (code === "wrong_pin_final_try") await shot(w.page, "popup-pin-final-try");
    }
    await typePinAndEnter(w, "123456");
    await w.page.getByTestId("running").waitFor();
    assert.equal(w.argsOf("approve_ws_request").at(-1).pin, "123456");
    assert.ok(!logged.some((line) => /00000\d|123456/.test(line)), "no PIN in the console");
    await w.closeChecked();
  });

  it("events that arrive before the approval's reply are kept", async () => {
    const replies = [];
    const w = await open({
      approve_ws_request: () => new Promise((resolve) => replies.push(resolve)),
      read_pdf_b64: pdfBase64(),
    });
    await show(w, request({ req_type: "bulk_sign" }));
    await w.page.getByTestId("manual-stamp").check();
    await typePinAndEnter(w, "123456");
    await until(() => replies.length === 1, "approve");
    await w.emit("ws-bulk-ready", { id: "r1", files: [{ name: "a.pdf", path: "/tmp/kk/a.pdf" }], stamp: null });
    await w.page.getByTestId("bulk-placement").waitFor();
    replies[0](null);
    await w.replied("approve_ws_request");
    assert.equal(await w.page.getByTestId("bulk-placement").count(), 1, "the late reply leaves the placement on screen");
    await w.emit("ws-result", { id: "r1", detail: "timeout", ok: false });
    await w.page.getByTestId("result").waitFor();
    assert.match(await w.page.getByTestId("result-detail").textContent(), /хугацаа/);
    await w.closeChecked();
  });

  it("a request whose page has left ends on screen; another request's batch is ignored", async () => {
    const w = await open();
    await show(w, request({ req_type: "bulk_sign" }));
    await w.emit("ws-bulk-ready", { id: "other", files: [{ name: "a.pdf", path: "/tmp/kk/a.pdf" }], stamp: null });
    await w.emit("ws-result", { id: "r1", detail: "page_left", ok: false });
    await w.page.getByTestId("result").waitFor();
    assert.equal(await w.page.getByTestId("bulk-placement").count(), 0);
    assert.match(await w.page.getByTestId("result-detail").textContent(), /хуудас хаагдсан тул юунд ч гарын үсэг зурахгүй/);
    await shot(w.page, "popup-page-left");
    await w.closeChecked();
  });

  it("a busy token while reading certificates is explained", async () => {
    const w = await open({ get_certificates: fail("token_busy") });
    await w.emit("ws-request", request({}));
    await w.page.getByTestId("popup-cert-error").waitFor();
    assert.match(await w.page.getByTestId("popup-cert-error").textContent(), /Токен завгүй/);
    assert.equal(await w.page.getByTestId("approve").isDisabled(), true);
    await w.closeChecked();
  });

  it("an enrollment approves without a certificate", async () => {
    const w = await open();
    await show(w, request({ req_type: "create_cert" }));
    await typePinAndEnter(w, "123456");
    await until(() => w.argsOf("approve_ws_request").length === 1, "approve");
    assert.deepEqual(w.argsOf("approve_ws_request"), [{ id: "r1", token: TOKEN, pin: "123456" }]);
    assert.deepEqual(w.argsOf("get_certificates"), []);
    await w.closeChecked();
  });

  it("Escape rejects, and the pop-up shows the refusal without waiting for a result", async () => {
    const w = await open();
    await show(w, request({}));
    await w.page.getByTestId("popup-pin").fill("123");
    await w.page.keyboard.press("Escape");
    await until(() => w.argsOf("reject_ws_request").length === 1, "reject");
    assert.deepEqual(w.argsOf("reject_ws_request"), [{ id: "r1" }]);
    assert.deepEqual(w.argsOf("approve_ws_request"), []);
    await w.page.getByTestId("result").waitFor();
    assert.match(await w.page.getByTestId("result-detail").textContent(), /татгалзсан.*portal\.example\.mn.*юу ч илгээгээгүй/);
    assert.equal(await w.page.getByTestId("result").getAttribute("data-tone"), "neutral", "the user's own refusal is no failure");
    await shot(w.page, "popup-rejected");
    await w.closeChecked();
  });

  it("tab order runs from the token to the PIN, then refuse and approve", async () => {
    for (const [tokens, first, expected] of [
      [[TOKEN], "popup-cert", ["popup-cert", "popup-pin", "reject"]],
      [[TOKEN, OTHER_TOKEN], "popup-token", ["popup-token", "popup-cert", "popup-pin", "reject"]],
    ]) {
      const w = await open({ list_tokens: tokens });
      await show(w, request({}));
      assert.equal(await w.page.evaluate(() => document.activeElement.dataset.testid), "popup-pin", "the PIN has the focus");
      const order = [];
      await w.page.getByTestId(first).focus();
      for (let i = 0; i < expected.length; i++) {
        order.push(await w.page.evaluate(() => document.activeElement.dataset.testid));
        await w.page.keyboard.press("Tab");
      }
      assert.deepEqual(order, expected, `${tokens.length} token(s)`);
      await w.closeChecked();
    }
  });
});

describe("portal requests", () => {
  it("an encrypted upload sends the chosen files and follows their progress to the saved folder", async () => {
    const w = await open({ "plugin:dialog|open": ["/home/user/a.pdf", "/home/user/b.xlsx"], "plugin:opener|reveal_item_in_dir": null });
    await show(w, request({ req_type: "encrypt_upload", upload_path: "https://portal.example.mn/up" }));
    await w.page.getByTestId("popup-pin").fill("123456");
    assert.equal(await w.page.getByTestId("approve").isDisabled(), true, "files are needed first");
    await w.page.getByTestId("choose-files").click();
    await w.page.getByText("2 файл сонгосон").waitFor();
    await shot(w.page, "popup-encrypt-upload-files");
    await w.page.getByTestId("approve").click();
    await until(() => w.argsOf("approve_ws_request").length === 1, "approve");
    assert.deepEqual(w.argsOf("approve_ws_request")[0].files, ["/home/user/a.pdf", "/home/user/b.xlsx"]);
    assert.equal(w.argsOf("plugin:dialog|open")[0].multiple, true);
    for (const [index, percent, phase] of [[0, 100, "done"], [1, 40, "upload"]])
      await w.emit("ws-upload-progress", { id: "r1", index, name: ["a.pdf", "b.xlsx"][index], percent, phase, total: 2 });
    await w.emit("ws-upload-progress", { id: "other", index: 1, name: "b.xlsx", percent: 99, phase: "upload", total: 2 });
    await w.emit("ws-saved-dir", { id: "r1", path: "/home/user/Downloads/portal" });
    await w.page.getByTestId("saved-dir").waitFor();
    const rows = await w.page.getByTestId("progress-row").allTextContents();
    assert.equal(rows.length, 2);
    assert.match(rows[1], /2\/2 · b\.xlsx.*40%/);
    await shot(w.page, "popup-upload-progress");
    await w.page.getByTestId("saved-dir").click();
    await until(() => w.argsOf("plugin:opener|reveal_item_in_dir").length === 1, "reveal");
    await w.closeChecked();
  });

  it("a bulk batch placed by hand on the drawn page", async () => {
    const w = await open({ read_pdf_b64: pdfBase64({ content: "0.9 0.9 0.9 rg 40 40 515 762 re f" }), submit_bulk_placement: null });
    await show(w, request({ req_type: "bulk_sign", pdf_files: ["a.pdf", "b.pdf"], stamp: STAMP_URL, sign_box_w: 0.2, sign_box_h: 0.1 }));
    await w.page.getByTestId("manual-stamp").check();
    await typePinAndEnter(w, "123456");
    await until(() => w.argsOf("approve_ws_request").length === 1, "approve");
    assert.equal(w.argsOf("approve_ws_request")[0].manualStamp, true);
    await w.emit("ws-bulk-ready", { id: "r1", files: [{ name: "a.pdf", path: "/tmp/kk/a.pdf" }, { name: "b.pdf", path: "/tmp/kk/b.pdf" }], stamp: null });
    await w.page.getByTestId("bulk-placement").waitFor();
    await w.page.waitForFunction(() => document.querySelector('[data-testid="pdf-canvas"]')?.width > 0);
    assert.deepEqual(w.argsOf("read_pdf_b64"), [{ path: "/tmp/kk/a.pdf" }]);
    const canvas = await w.page.getByTestId("pdf-canvas").boundingBox();
    await w.page.getByTestId("stamp-placer").click({ position: { x: canvas.width * 0.3, y: canvas.height * 0.2 } });
    await w.page.getByTestId("bulk-page").selectOption("all");
    await w.page.getByTestId("stamp-placer").scrollIntoViewIfNeeded();
    await shot(w.page, "popup-bulk-placement");
    await w.page.getByTestId("bulk-submit").click();
    await until(() => w.argsOf("submit_bulk_placement").length === 1, "submit");
    const [{ placement, stampB64 }] = w.argsOf("submit_bulk_placement");
    assert.equal(placement.page, "all");
    assert.deepEqual([placement.nw, placement.nh], [0.2, 0.1], "the request's box, as fractions of the page");
    assert.ok(Math.abs(placement.nx + placement.nw / 2 - 0.3) < 0.01 && Math.abs(placement.ny + placement.nh / 2 - 0.2) < 0.01, JSON.stringify(placement));
    assert.equal(stampB64, STAMP_B64);
    await w.emit("ws-result", { id: "r1", detail: "2/2 signed", ok: true });
    await w.page.getByTestId("result").waitFor();
    await w.closeChecked();
  });

  it("Escape gives a bulk placement up", async () => {
    const w = await open({ read_pdf_b64: pdfBase64(), cancel_bulk_placement: null });
    await show(w, request({ req_type: "bulk_sign" }));
    await w.page.getByTestId("manual-stamp").check();
    await typePinAndEnter(w, "123456");
    await until(() => w.argsOf("approve_ws_request").length === 1, "approve");
    await w.emit("ws-bulk-ready", { id: "r1", files: [{ name: "a.pdf", path: "/tmp/kk/a.pdf" }], stamp: null });
    await w.page.getByTestId("bulk-placement").waitFor();
    await w.page.keyboard.press("Escape");
    await until(() => w.argsOf("cancel_bulk_placement").length === 1, "cancel");
    assert.deepEqual(w.argsOf("reject_ws_request"), []);
    await w.closeChecked();
  });
});

describe("one request at a time", () => {
  it("a second request replaces the first; results naming another request are ignored", async () => {
    const w = await open();
    await show(w, request({ id: "first", description: "Эхний хүсэлт" }));
    await typePinAndEnter(w, "123456");
    await w.page.getByTestId("running").waitFor();
    await w.emit("ws-result", { id: "first", detail: "done", ok: true });
    await w.page.getByTestId("result").waitFor();
    await show(w, request({ id: "second", req_type: "login", description: "Хоёр дахь хүсэлт" }));
    assert.equal(await w.page.getByTestId("req-description").textContent(), "Хоёр дахь хүсэлт");
    assert.equal(await w.page.getByTestId("result").count(), 0);
    assert.equal(await w.page.getByTestId("popup-pin").inputValue(), "", "the first request's PIN is gone");
    // A late result of the first request changes nothing on the second.
    await w.emit("ws-result", { id: "first", detail: "late", ok: false });
    await w.page.getByTestId("popup-pin").fill("654321");
    assert.equal(await w.page.getByTestId("result").count(), 0);
    await w.page.getByTestId("popup-pin").press("Enter");
    await w.page.getByTestId("running").waitFor();
    assert.equal(w.argsOf("approve_ws_request").at(-1).pin, "654321");
    await w.emit("ws-result", { id: "second", detail: "signed", ok: true });
    await w.page.getByTestId("result").waitFor();
    await w.closeChecked();
  });

  it("a late approval reply of a replaced request leaves the next one on its form", async () => {
    const replies = [];
    const w = await open({ approve_ws_request: () => new Promise((resolve) => replies.push(resolve)) });
    await show(w, request({ id: "first" }));
    await typePinAndEnter(w, "123456");
    await until(() => replies.length === 1, "approve");
    await show(w, request({ id: "second", req_type: "login" }));
    replies[0](null);
    await w.replied("approve_ws_request");
    assert.equal(await w.page.getByTestId("approve-form").count(), 1, "the second request still waits for its PIN");
    assert.equal(await w.page.getByTestId("running").count(), 0);
    await w.page.keyboard.press("Escape");
    await until(() => w.argsOf("reject_ws_request").length === 1, "reject");
    assert.deepEqual(w.argsOf("reject_ws_request"), [{ id: "second" }]);
    await w.closeChecked();
  });

  it("the pop-up does not listen to announcements or certificate changes", async () => {
    const w = await open();
    assert.equal(await w.emit("announcement", [{ id: "n1", title: "Шинэ" }]), 0);
    assert.equal(await w.emit("certs-changed", CERT), 0);
    assert.equal(w.calls.filter(([n]) => n.includes("announcement")).length, 0);
    await w.page.getByTestId("waiting").waitFor();
    await shot(w.page, "popup-waiting");
    await w.closeChecked();
  });
});

/**
 * The named elements that are not wholly inside the viewport, or that something else covers at
 * their centre, as readable lines (empty when all are in view).
 */
function outOfView(page, testids) {
  return page.evaluate((ids) =>
    ids.flatMap((id) => {
      const el = document.querySelector(`[data-testid="${id}"]`);
      if (!el) return [`${id}: missing`];
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) return [`${id}: not drawn`];
      if (r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth)
        return [`${id}: outside the ${innerWidth} x ${innerHeight} view at ${Math.round(r.left)},${Math.round(r.top)} to ${Math.round(r.right)},${Math.round(r.bottom)}`];
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return hit && (hit === el || el.contains(hit)) ? [] : [`${id}: covered by ${hit?.outerHTML.slice(0, 80)}`];
    }),
  testids);
}

const b64 = (text) => Buffer.from(text, "utf8").toString("base64");

describe("what is approved stays in view at 380 x 540", () => {
  const long = "Худалдан авах гэрээний дагуу төлбөр шилжүүлэх хүсэлт. ".repeat(8);
  const cases = [
    ["simple", request({ description: long, data_preview: long.slice(0, 80) + "…" }), { data: `{"amount":1000,"note":"${long}"}`, certificate_serial: null }, {}],
    [
      "encrypt-upload",
      request({ req_type: "encrypt_upload", data_preview: "УБ12345678", reg_id: "УБ12345678", org_reg_id: "9012345", type_id: "2", upload_path: "https://tender.example.mn/upload", public_key_path: "https://tender.example.mn/key.pem" }),
      { data: null, certificate_serial: "99 FF" },
      { "plugin:dialog|open": ["/home/user/Санхүүгийн санал.pdf"] },
    ],
    ["bulk-sign", request({ req_type: "bulk_sign", pdf_files: Array.from({ length: 12 }, (_, i) => `https://tender.example.mn/files/гэрээ-${i + 1}.pdf`), sign_box_w: 0.2, sign_box_h: 0.1 }), null, {}],
    ["two-tokens", request({ description: long }), null, { list_tokens: [TOKEN, OTHER_TOKEN] }],
  ];
  for (const [name, req, details, answers] of cases) {
    it(`${name}: at open, after typing and with the wrong-PIN error`, async () => {
      const w = await open({ ...answers, get_ws_request_details: details, approve_ws_request: fail("wrong_pin_final_try") });
      await show(w, req);
      if (details?.certificate_serial) await w.page.getByTestId("popup-serial-warning").waitFor();
      if (req.req_type === "encrypt_upload") {
        await w.page.getByTestId("choose-files").click();
        await w.page.getByText("1 файл сонгосон").waitFor();
      }
      const wanted = ["req-origin", "req-kind", "popup-token", "popup-cert", "popup-pin", "reject", "approve"];
      assert.deepEqual(await outOfView(w.page, wanted), [], "at open");
      await shot(w.page, `popup-open-${name}`);
      await w.page.getByTestId("popup-pin").pressSequentially("123");
      assert.deepEqual(await outOfView(w.page, wanted), [], "after typing");
      await shot(w.page, `popup-typed-${name}`);
      await w.page.getByTestId("popup-pin").press("Enter");
      await w.page.getByTestId("approve-outcome").waitFor();
      assert.deepEqual(await outOfView(w.page, [...wanted, "approve-outcome"]), [], "with the wrong-PIN error");
      await shot(w.page, `popup-wrong-pin-${name}`);
      await w.closeChecked();
    });
  }
});

describe("what the page sent, as it is", () => {
  it("direction overrides and other hidden characters are marked, with a warning", async () => {
    const data = "to=\u202e4321\u202c amount=1000";
    const w = await open({ get_ws_request_details: { data, certificate_serial: null } });
    await show(w, request({ description: "Шилжүүлэг:\u200b to=\u202e4321\u202c", data_preview: data }));
    await w.page.getByTestId("hidden-warning").waitFor();
    assert.equal(await w.page.getByTestId("req-preview").textContent(), "to=⟨U+202E⟩4321⟨U+202C⟩ amount=1000");
    assert.equal(await w.page.getByTestId("req-description").textContent(), "Шилжүүлэг:⟨U+200B⟩ to=⟨U+202E⟩4321⟨U+202C⟩");
    const summary = await w.page.getByTestId("request-summary").evaluate((el) => el.textContent);
    assert.doesNotMatch(summary, /[\u202a-\u202e\u2066-\u2069\u200b-\u200f]/, "no hidden character acts in the summary");
    assert.match(await w.page.getByTestId("hidden-warning").textContent(), /5 нуугдмал тэмдэгт.*⟨U\+200B⟩, ⟨U\+202E⟩, ⟨U\+202C⟩/);
    assert.deepEqual(await outOfView(w.page, ["hidden-warning"]), []);
    await shot(w.page, "popup-hidden-marks");
    await w.closeChecked();
  });

  it("the whole data opens over the pop-up, and Escape closes it without refusing", async () => {
    const data = JSON.stringify({ items: Array.from({ length: 60 }, (_, i) => ({ n: i, name: `Бараа ${i}` })), end: "ТӨГСГӨЛ" });
    const w = await open({ get_ws_request_details: { data, certificate_serial: null } });
    await show(w, request({ req_type: "structured", data_preview: [...data].slice(0, 80).join("") + "…" }));
    await w.page.waitForFunction(() => document.querySelector('[data-testid="req-preview"]')?.textContent.endsWith("…"));
    assert.doesNotMatch(await w.page.getByTestId("req-preview").textContent(), /ТӨГСГӨЛ/);
    await w.page.getByTestId("open-data").click();
    assert.equal(await w.page.getByTestId("data-full").textContent(), data, "every character, none cut");
    await shot(w.page, "popup-data-full");
    await w.page.keyboard.press("Escape");
    await w.page.getByTestId("data-dialog").waitFor({ state: "detached" });
    assert.deepEqual(w.argsOf("reject_ws_request"), []);
    assert.equal(await w.page.getByTestId("approve-form").count(), 1);
    await w.closeChecked();
  });

  it("base64 data is shown decoded when it is text, and as binary with its size otherwise", async () => {
    const w = await open({
      get_ws_request_details: (_, i) => ({ data: [b64("Гэрээ №5: 1 000 000 ₮"), Buffer.from([0, 159, 146, 150, 1, 2, 3]).toString("base64")][i], certificate_serial: null }),
    });
    await show(w, request({ id: "text", req_type: "raw", description: "Гэрээ", data_preview: "Гэрээ" }));
    await w.page.waitForFunction(() => document.querySelector('[data-testid="req-preview"]')?.textContent.includes("₮"));
    assert.equal(await w.page.getByTestId("req-preview").textContent(), "Гэрээ №5: 1 000 000 ₮");
    await shot(w.page, "popup-base64-text");
    await show(w, request({ id: "binary", req_type: "raw", description: "Гэрээ", data_preview: "Гэрээ" }));
    await w.page.waitForFunction(() => document.querySelector('[data-testid="req-preview"]')?.dataset.form === "binary");
    assert.match(await w.page.getByTestId("req-preview").textContent(), /Хоёртын өгөгдөл.*7 байт/);
    await shot(w.page, "popup-base64-binary");
    await w.closeChecked();
  });

  it("a PAdES file name and a portal RegID show once; the portal's type code is labelled", async () => {
    const w = await open();
    await show(w, request({ id: "p", req_type: "pades", description: "Гэрээ-2026.pdf", data_preview: "Гэрээ-2026.pdf" }));
    assert.equal((await w.page.getByTestId("request-summary").textContent()).split("Гэрээ-2026.pdf").length - 1, 1);
    await show(w, request({ id: "r", req_type: "register", data_preview: "УБ12345678", reg_id: "УБ12345678", type_id: "2" }));
    const summary = await w.page.getByTestId("request-summary").textContent();
    assert.equal(summary.split("УБ12345678").length - 1, 1);
    assert.doesNotMatch(summary, /Төрөл/);
    assert.match(await w.page.getByTestId("req-rows").textContent(), /Портал дахь төрлийн код2/);
    await shot(w.page, "popup-register");
    await w.closeChecked();
  });
});

describe("the certificate a request names", () => {
  it("is preselected when the token holds it, and warned of when it does not", async () => {
    const w = await open({
      get_certificates: [OTHER_CERT, CERT],
      get_ws_request_details: (_, i) => ({ data: null, certificate_serial: ["3a:7f-01", "DEAD"][i] }),
    });
    const req = (id) => request({ id, req_type: "encrypt_upload", upload_path: "https://tender.example.mn/up" });
    await w.emit("ws-request", req("match"));
    await w.page.waitForFunction(() => document.querySelector('[data-testid="popup-cert"]')?.value === "1");
    assert.equal(await w.page.getByTestId("popup-serial-warning").count(), 0);
    await w.emit("ws-request", req("none"));
    await w.page.locator('[data-request-id="none"]').waitFor();
    await w.page.getByTestId("popup-serial-warning").waitFor();
    assert.match(await w.page.getByTestId("popup-serial-warning").textContent(), /DEAD.*алга/);
    await shot(w.page, "popup-serial-missing");
    await w.closeChecked();
  });
});
