// Every screen and state the bridge stand-in can bring up, in each window at its own size:
// a picture of each is kept (test-results/screens/screen-*.png) and axe-core must find no
// text below WCAG AA contrast on it.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { builtPages } from "./support.mjs";
import { fail, openWindow, pdfBase64 } from "./bridge-double.mjs";
import { CERT, FACTS, HEALTH, RELEASE, STAMP_URL, TOKEN, until, wsRequest } from "./fixtures.mjs";
import { axeViolations, expectNoContrastViolations, fitToWindow, keepScreen } from "./screens.mjs";

const pages = builtPages();

const EXPIRED = { ...CERT, label: "Хуучин гэрчилгээ", serial_number: "01", not_before: "150101000000Z", not_after: "200101000000Z" };
const NOT_YET = { ...CERT, label: "Ирээдүйн гэрчилгээ", serial_number: "02", not_before: "20980101000000Z" };
const UNKNOWN = { ...CERT, label: "Огноогүй гэрчилгээ", serial_number: "03", not_after: "?" };
const never = () => new Promise(() => {});

const MAIN = {
  "plugin:app|version": "3.0.5",
  list_tokens: [TOKEN],
  token_health: HEALTH,
  get_token_facts: FACTS,
  get_available_drivers: ["/opt/kavrelkey/pkcs11-drivers/libsofthsm2.so"],
  get_enrollment_setup: { endpoint: true, client_identity: true },
  get_certificates: [CERT],
  get_announcements: [],
  set_announcement_unread: null,
  get_stamp: null,
  get_fonts: ["DejaVu Sans", "Noto Sans"],
};

const tone = (w, testid, value) =>
  w.page.waitForFunction(([id, t]) => document.querySelector(`[data-testid="${id}"]`)?.dataset.tone === t, [testid, value]);

async function openToken(w) {
  await w.page.getByTestId("token-item").click();
  await w.page.getByTestId("token-detail").waitFor();
}

async function pinTask(w, button) {
  await openToken(w);
  await w.page.getByRole("button", { name: button, exact: true }).click();
  for (const id of ["pin-old", "pin-new", "pin-repeat"]) await w.page.getByTestId(id).fill("123456");
  await w.page.getByTestId("pin-repeat").press("Enter");
}


async function openUpdate(w) {
  await w.page.getByTestId("update-banner-open").click();
  await w.page.getByTestId("update-offer").waitFor();
}

async function chooseAndSign(w) {
  await w.page.getByTestId("tab-sign").click();
  await w.page.getByTestId("choose-file").click();
  await w.page.waitForFunction(() => document.querySelector('[data-testid="sign-cert"]')?.value === "0");
  await w.page.getByTestId("sign-pin").fill("123456");
  await w.page.getByTestId("sign").click();
}

// [picture name, answers over MAIN, what brings the state up]
const MAIN_STATES = [
  ["tokens", {}, (w) => w.page.getByTestId("token-health").getByText("Бэлэн").waitFor()],
  ["tokens-searching", { list_tokens: never, token_health: never }, (w) => w.page.getByText("Токен хайж байна…").waitFor()],
  ["tokens-scanning", { token_health: { ...HEALTH, scanning: true } }, (w) => w.page.getByText("Хайж байна").waitFor()],
  [
    "tokens-stalled",
    { list_tokens: [], token_health: { ...HEALTH, scanning: true, stalled: true, last_error: "C_GetSlotList failed" } },
    async (w) => {
      await w.page.getByTestId("no-tokens").waitFor();
      await w.page.getByTestId("driver-error").getByText("C_GetSlotList failed").waitFor();
    },
  ],
  [
    "certificates",
    { get_certificates: [CERT, EXPIRED, NOT_YET, UNKNOWN], check_revocation: (_, i) => (i === 0 ? null : fail("Гэрчилгээ хүчингүй болсон")) },
    async (w) => {
      await openToken(w);
      const checks = w.page.getByTestId("check-revocation");
      await checks.nth(3).waitFor();
      await checks.nth(0).click();
      await tone(w, "cert-outcome", "success");
      await checks.nth(1).click();
      await w.page.getByTestId("cert-outcome").nth(1).waitFor();
    },
  ],
  ["certificates-busy", { get_certificates: fail("token_busy") }, async (w) => (await openToken(w), await w.page.getByTestId("no-certs").waitFor())],
  ["pin-change-wrong", { change_pin: "wrong_pin" }, async (w) => (await pinTask(w, "ПИН солих"), await tone(w, "pin-outcome", "danger"))],
  ["pin-unblock-done", { unblock_pin: "success" }, async (w) => (await pinTask(w, "ПИН тайлах"), await tone(w, "pin-outcome", "success"))],
  [
    "enroll-refused",
    { create_certificate: fail("Wrong username or password") },
    async (w) => {
      await openToken(w);
      await w.page.getByTestId("open-enroll").click();
      await w.page.getByTestId("enroll-user").fill("bold");
      await w.page.getByTestId("enroll-password").fill("secret");
      await w.page.getByTestId("enroll-pin").fill("123456");
      await w.page.getByTestId("enroll-pin").press("Enter");
      await tone(w, "enroll-outcome", "danger");
    },
  ],
  ["sign", {}, (w) => w.page.getByTestId("tab-sign").click().then(() => w.page.getByTestId("verify").waitFor())],
  [
    "sign-no-token",
    { "plugin:dialog|open": "/home/user/notes.txt", list_tokens: [] },
    async (w) => {
      await w.page.getByTestId("tab-sign").click();
      await w.page.getByTestId("choose-file").click();
      await w.page.getByText("Токен олдсонгүй. Токеноо залгана уу.").waitFor();
    },
  ],
  [
    "sign-pdf-placed",
    { "plugin:dialog|open": "/home/user/report.pdf", get_stamp: STAMP_URL, read_pdf_b64: pdfBase64({ content: "0 0 1 rg 50 700 300 80 re f" }) },
    async (w) => {
      await w.page.getByTestId("tab-sign").click();
      await w.page.getByTestId("choose-file").click();
      await w.page.waitForFunction(() => document.querySelector('[data-testid="pdf-canvas"]')?.width > 0);
      const canvas = await w.page.getByTestId("pdf-canvas").boundingBox();
      await w.page.getByTestId("stamp-placer").click({ position: { x: canvas.width / 2, y: canvas.height / 2 } });
      await w.page.getByTestId("sign-pin").fill("123456");
    },
  ],
  ["sign-wrong-pin", { "plugin:dialog|open": "/home/user/notes.txt", sign_file: fail("wrong_pin") }, async (w) => (await chooseAndSign(w), await tone(w, "sign-outcome", "danger"))],
  [
    "sign-not-saved",
    { "plugin:dialog|open": "/home/user/notes.txt", "plugin:dialog|save": null, sign_file: { output_path: "/tmp/notes_signed_1.p7s", algorithm: "SHA256withRSA" } },
    async (w) => (await chooseAndSign(w), await tone(w, "sign-outcome", "warn")),
  ],
  [
    "sign-saved",
    {
      "plugin:dialog|open": "/home/user/notes.txt",
      "plugin:dialog|save": "/home/user/notes.txt.p7s",
      sign_file: { output_path: "/tmp/notes_signed_1.p7s", algorithm: "SHA256withRSA" },
      finalize_signed_file: null,
    },
    async (w) => (await chooseAndSign(w), await tone(w, "sign-outcome", "success")),
  ],
  ...[
    ["verify-invalid", fail("Signature invalid: digest mismatch"), "danger"],
    ["verify-valid", true, "success"],
  ].map(([name, answer, expected]) => [
    name,
    { "plugin:dialog|open": (_, i) => ["/home/user/notes.txt", "/home/user/notes.txt.p7s"][i], verify_file: answer },
    async (w) => {
      await w.page.getByTestId("tab-sign").click();
      await w.page.getByTestId("verify-file").click();
      await w.page.getByTestId("verify-sig").click();
      await w.page.getByTestId("verify-run").click();
      await tone(w, "verify-outcome", expected);
    },
  ]),
  ["stamp", { get_stamp: STAMP_URL }, async (w) => (await w.page.getByTestId("tab-stamp").click(), await w.page.getByTestId("font").first().waitFor())],
  [
    "stamp-none",
    { get_fonts: [], save_stamp: fail("Зургийг уншиж чадсангүй"), "plugin:dialog|open": "/home/user/stamp.bmp" },
    async (w) => {
      await w.page.getByTestId("tab-stamp").click();
      await w.page.getByText("Ө, Ү үсэг бичдэг фонт олдсонгүй.").waitFor();
      await w.page.getByTestId("stamp-choose").click();
      await w.page.getByTestId("stamp-outcome").waitFor();
    },
  ],
  [
    "news-unread",
    { get_announcements: [{ id: "n1", title: "Шинэ хувилбар 3.1 гарлаа", url: "https://example.test/3.1" }, { id: "n2", title: "Засвар үйлчилгээ", url: null }] },
    async (w) => (await w.page.getByTestId("unread-badge").waitFor(), await w.page.getByTestId("tab-news").click(), await w.page.getByTestId("read-all").waitFor()),
  ],
  ["news-none", {}, async (w) => (await w.page.getByTestId("tab-news").click(), await w.page.getByTestId("no-news").waitFor())],
  // The update found at start: its banner, then each step of the update view.
  ["update-banner", { "plugin:updater|check": RELEASE }, (w) => w.page.getByTestId("update-banner").waitFor()],
  ["update-offered", { "plugin:updater|check": RELEASE }, (w) => openUpdate(w).then(() => w.page.getByTestId("update-notes").waitFor())],
  [
    "update-downloading",
    { "plugin:updater|check": RELEASE, "plugin:updater|download": never },
    async (w) => {
      await openUpdate(w);
      await w.page.getByTestId("update-install").click();
      await w.page.getByTestId("update-progress").waitFor();
      await w.emit("update-progress", { received: 7.5 * 1024 * 1024, total: 30 * 1024 * 1024 });
      await w.page.getByText("(25%)").waitFor();
    },
  ],
  [
    "update-installed",
    { "plugin:updater|check": RELEASE, "plugin:updater|download": null, "plugin:updater|install": null },
    async (w) => (await openUpdate(w), await w.page.getByTestId("update-install").click(), await w.page.getByTestId("update-installed").waitFor()),
  ],
  [
    "update-refused",
    { "plugin:updater|check": RELEASE, "plugin:updater|download": fail("signature check: the update's signature does not verify") },
    async (w) => (await openUpdate(w), await w.page.getByTestId("update-install").click(), await w.page.getByTestId("update-error-detail").waitFor()),
  ],
  [
    "update-latest",
    { "plugin:updater|check": null },
    async (w) => (await w.page.getByTestId("open-update").click(), await w.page.getByTestId("update-check").click(), await w.page.getByTestId("update-latest").waitFor()),
  ],
];

const POPUP = {
  "plugin:app|version": "3.0.5",
  list_tokens: [TOKEN],
  get_certificates: [CERT],
  approve_ws_request: null,
  reject_ws_request: null,
  "plugin:window|hide": null,
};

const request = (fields) =>
  wsRequest({ description: "Гэрээ №42-д гарын үсэг зурах", data_preview: '{"amount":1000,"to":"Жишээ ХХК"}', ...fields });

// Each request kind with the fields its summary shows.
const KINDS = {
  simple: {},
  structured: {},
  encrypt: { has_recipient_cert: true },
  raw: {},
  pades: { description: "Гэрээ.pdf", stamp: STAMP_URL },
  register: { reg_id: "УБ12345678", org_reg_id: "1234567", type_id: "2" },
  login: { reg_id: "УБ12345678" },
  encrypt_upload: { upload_path: "https://portal.example.mn/upload", public_key_path: "https://portal.example.mn/key.pem" },
  bulk_sign: { pdf_files: ["гэрээ-1.pdf", "гэрээ-2.pdf"], stamp: STAMP_URL, sign_box_w: 0.3, sign_box_h: 0.15 },
  create_cert: {},
};

async function show(w, req) {
  await w.emit("ws-request", req);
  await w.page.locator(`[data-request-id="${req.id}"]`).waitFor();
  if (req.req_type !== "create_cert") await w.page.waitForFunction(() => document.querySelector('[data-testid="popup-cert"]')?.value === "0");
  else await w.page.getByTestId("popup-token").waitFor();
}

async function approve(w, req, pin = "123456") {
  await show(w, req);
  await w.page.getByTestId("popup-pin").fill(pin);
  await w.page.getByTestId("popup-pin").press("Enter");
}

const POPUP_STATES = [
  ["waiting", {}, () => {}],
  ...Object.entries(KINDS).map(([kind, fields]) => [kind.replaceAll("_", "-"), {}, (w) => show(w, request({ req_type: kind, ...fields }))]),
  ...[
    ["pades-wrong-pin", "wrong_pin", "danger"],
    ["pades-pin-count-low", "wrong_pin_count_low", "warn"],
  ].map(([name, code, expected]) => [
    name,
    { approve_ws_request: fail(code) },
    async (w) => (await approve(w, request({ req_type: "pades", ...KINDS.pades })), await tone(w, "approve-outcome", expected)),
  ]),
  ["no-token", { list_tokens: [] }, async (w) => (await w.emit("ws-request", request({})), await w.page.getByText("Токен олдсонгүй. Токеноо залгана уу.").waitFor())],
  ["cert-busy", { get_certificates: fail("token_busy") }, async (w) => (await w.emit("ws-request", request({})), await w.page.getByTestId("popup-cert-error").waitFor())],
  [
    "pades-waiting-data",
    {},
    async (w) => {
      await approve(w, request({ req_type: "pades", ...KINDS.pades }));
      await w.page.getByTestId("running").waitFor();
      await w.emit("ws-pades-ready", { id: "r1" });
      await w.page.getByText("Баримтын өгөгдлийг хүлээж байна…").waitFor();
    },
  ],
  ...[
    ["result-ok", { detail: "signed", ok: true }],
    ["result-failed", { detail: "timeout", ok: false }],
  ].map(([name, result]) => [
    name,
    {},
    async (w) => {
      await approve(w, request({}));
      await w.page.getByTestId("running").waitFor();
      await w.emit("ws-result", { id: "r1", ...result });
      await w.page.getByTestId("close").waitFor();
    },
  ]),
  [
    "page-left",
    {},
    async (w) => {
      await show(w, request({}));
      await w.emit("ws-result", { id: "r1", detail: "page_left", ok: false });
      await w.page.getByTestId("result").waitFor();
    },
  ],
  [
    "refused",
    {},
    async (w) => {
      await show(w, request({}));
      await w.page.keyboard.press("Escape");
      await w.page.getByTestId("result").waitFor();
    },
  ],
  [
    "upload-progress",
    { "plugin:dialog|open": ["/home/user/a.pdf", "/home/user/b.xlsx", "/home/user/c.docx"] },
    async (w) => {
      await show(w, request({ req_type: "encrypt_upload", ...KINDS.encrypt_upload }));
      await w.page.getByTestId("choose-files").click();
      await w.page.getByText("3 файл сонгосон").waitFor();
      await w.page.getByTestId("popup-pin").fill("123456");
      await w.page.getByTestId("approve").click();
      await w.page.getByTestId("running").waitFor();
      for (const [index, percent, phase] of [[0, 100, "done"], [1, 40, "upload"], [2, 0, "error"]])
        await w.emit("ws-upload-progress", { id: "r1", index, name: ["a.pdf", "b.xlsx", "c.docx"][index], percent, phase, total: 3 });
      await w.emit("ws-saved-dir", { id: "r1", path: "/home/user/Desktop/tender/2026_12_18" });
      await w.page.getByTestId("saved-dir").waitFor();
    },
  ],
  [
    "bulk-placement",
    { read_pdf_b64: pdfBase64({ content: "0.9 0.9 0.9 rg 40 40 515 762 re f" }) },
    async (w) => {
      await show(w, request({ req_type: "bulk_sign", ...KINDS.bulk_sign }));
      await w.page.getByTestId("manual-stamp").check();
      await w.page.getByTestId("popup-pin").fill("123456");
      await w.page.getByTestId("popup-pin").press("Enter");
      await until(() => w.argsOf("approve_ws_request").length === 1, "approve");
      await w.emit("ws-bulk-ready", { files: [{ name: "гэрээ-1.pdf", path: "/tmp/kk/1.pdf" }, { name: "гэрээ-2.pdf", path: "/tmp/kk/2.pdf" }], stamp: null });
      await w.page.waitForFunction(() => document.querySelector('[data-testid="pdf-canvas"]')?.width > 0);
      const canvas = await w.page.getByTestId("pdf-canvas").boundingBox();
      await w.page.getByTestId("stamp-placer").click({ position: { x: canvas.width * 0.3, y: canvas.height * 0.2 } });
    },
  ],
];

const PORT_STATES = [
  ["in-use", { kind: "in_use", port: 59001 }, {}, () => {}],
  ["reserved", { kind: "reserved", port: 59001 }, {}, () => {}],
  [
    "restart-refused",
    { kind: "in_use", port: 59001 },
    { "plugin:process|restart": fail("Command plugin:process|restart not allowed by ACL") },
    async (w) => (await w.page.getByRole("button").click(), await w.page.locator(".kk-err").waitFor()),
  ],
];

/** Opens `label`, brings its state up, keeps its picture and checks its contrast. */
async function check(label, name, answers, bringUp, globals = {}) {
  const w = await openWindow(pages.browser.context, pages.server.origin, label, answers, { globals });
  await w.page.locator(`[data-role-view="${label}"]`).waitFor();
  await fitToWindow(w.page);
  await bringUp(w);
  await keepScreen(w.page, `screen-${name}`);
  await expectNoContrastViolations(w.page);
  await w.closeChecked();
}

describe("main: every screen reads at WCAG AA contrast", () => {
  for (const [name, answers, bringUp] of MAIN_STATES) it(name, () => check("main", `main-${name}`, { ...MAIN, ...answers }, bringUp));
});

describe("pop-up: every request kind and state reads at WCAG AA contrast", () => {
  for (const [name, answers, bringUp] of POPUP_STATES) it(name, () => check("ws-popup", `popup-${name}`, { ...POPUP, ...answers }, bringUp));
});

describe("port-error: both kinds and a refused restart read at WCAG AA contrast", () => {
  for (const [name, data, answers, bringUp] of PORT_STATES)
    it(name, () => check("port-error", `port-error-${name}`, answers, bringUp, { __KAVREL_PORT_ERROR__: data }));
});

describe("the contrast check", () => {
  // [text colour, background colour, background image, found]; 12px text in a card of "main".
  const cases = [
    ["#8b98ab", "#ffffff", "none", true],
    ["#5b697c", "#ffffff", "none", false],
    ["#ffffff", "transparent", "linear-gradient(135deg, #39c6f0 0%, #1a7fd0 100%)", true],
    ["#ffffff", "transparent", "linear-gradient(135deg, #0c7899 0%, #1772ba 100%)", false],
    // Only the gradient's middle, where two stops blend, is too light.
    ["#ffffff", "transparent", "linear-gradient(90deg, #0c7899 0%, #ffffff 50%, #0c7899 100%)", true],
    // Layered gradients: the header's own reads; a stronger glow on top of it does not.
    ["#c1c9d5", "transparent", "radial-gradient(#4073ff80, #4073ff26), linear-gradient(#162750, #081229)", false],
    ["#c1c9d5", "transparent", "radial-gradient(#4073ff, #4073ff26), linear-gradient(#162750, #081229)", true],
  ];
  it("finds text below WCAG AA, over plain colours and over gradients", async () => {
    const w = await openWindow(pages.browser.context, pages.server.origin, "main", MAIN);
    await w.page.getByTestId("token-item").waitFor();
    for (const [color, background, image, found] of cases) {
      await w.page.evaluate(([c, b, i]) => {
        document.getElementById("kk-probe")?.remove();
        const probe = document.querySelector("main").appendChild(document.createElement("p"));
        probe.id = "kk-probe";
        probe.textContent = "Шалгах текст";
        Object.assign(probe.style, { color: c, backgroundColor: b, backgroundImage: i, fontSize: "12px", padding: "8px" });
      }, [color, background, image]);
      const targets = (await axeViolations(w.page)).flatMap((v) => v.nodes.map((n) => n.target));
      assert.equal(targets.includes("#kk-probe"), found, `${color} on ${background} ${image}: ${targets}`);
    }
    await w.closeChecked();
  });
});
