// The update flow of the main window against the bridge double: the check at start offers a
// newer release, the version in the header opens the update view, the download shows its
// progress, the install ends in a request to restart; refusals are told in words.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { builtPages } from "./support.mjs";
import { fail, openWindow } from "./bridge-double.mjs";
import { RELEASE, shot, until } from "./fixtures.mjs";

const pages = builtPages();

const BASE = {
  "plugin:app|version": "3.0.5",
  list_tokens: [],
  token_health: { scanning: false, scan_ms: 0, last_ok_ms: 0, card_present: null, card_busy: false, stalled: false, last_error: null, log_path: null },
  get_card_present: false,
  get_announcements: [],
  set_announcement_unread: null,
};

async function open(answers) {
  const w = await openWindow(pages.browser.context, pages.server.origin, "main", { ...BASE, ...answers });
  await w.page.locator('[data-role-view="main"]').waitFor();
  return w;
}

/** A reply held until the test lets it go. */
function held() {
  let release;
  const promise = new Promise((resolve) => (release = resolve));
  return { promise, release };
}

describe("update flow", () => {
  it("offers the release found at start, downloads with progress, installs and asks to restart", async () => {
    const download = held();
    const w = await open({
      "plugin:updater|check": RELEASE,
      "plugin:updater|download": () => download.promise,
      "plugin:updater|install": null,
      "plugin:process|restart": null,
    });
    await w.page.getByTestId("update-banner").waitFor();
    assert.match(await w.page.getByTestId("update-banner").textContent(), /Шинэ хувилбар 3\.1\.0 гарлаа/);
    await shot(w.page, "main-update-banner");
    await w.page.getByTestId("update-banner-open").click();

    assert.equal(await w.page.getByTestId("update-version").textContent(), "Шинэ хувилбар 3.1.0");
    assert.match(await w.page.getByTestId("update-offer").textContent(), /Одоогийн хувилбар 3\.0\.5 · гарсан огноо 2026-12-01/);
    assert.equal(await w.page.getByTestId("update-notes").innerText(), RELEASE.body);
    await shot(w.page, "main-update-offered");

    await w.page.getByTestId("update-install").click();
    await w.page.getByTestId("update-progress").waitFor();
    await w.emit("update-progress", { received: 7.5 * 1024 * 1024, total: null });
    await w.page.getByText("Татаж байна… 7.5 МБ").waitFor();
    assert.equal(await w.page.getByRole("progressbar").getAttribute("aria-valuetext"), "7.5 МБ");
    await w.emit("update-progress", { received: 7.5 * 1024 * 1024, total: 30 * 1024 * 1024 });
    await w.page.getByText("Татаж байна… 7.5 / 30.0 МБ (25%)").waitFor();
    assert.equal(await w.page.getByRole("progressbar").getAttribute("aria-valuenow"), "25");
    assert.equal(await w.page.getByTestId("update-bar").evaluate((bar) => bar.style.width), "25%");
    await shot(w.page, "main-update-downloading");
    download.release(null);

    await w.page.getByTestId("update-installed").waitFor();
    assert.match(await w.page.getByTestId("update-installed").textContent(), /3\.1\.0 хувилбар суулаа.*дахин эхлүүлнэ үү/);
    await shot(w.page, "main-update-installed");
    await w.page.getByTestId("update-restart").click();
    await w.replied("plugin:process|restart");
    assert.deepEqual(
      w.calls.map(([name]) => name).filter((n) => n.startsWith("plugin:updater") || n.startsWith("plugin:process")),
      ["plugin:updater|check", "plugin:updater|download", "plugin:updater|install", "plugin:process|restart"],
    );
    await w.closeChecked();
  });

  // Each refusal as the native side words it, and what the user reads.
  const refusals = [
    {
      name: "bad signature",
      step: "download",
      text: "signature check: the update's signature does not verify",
      says: /гарын үсэг баталгаажсангүй, тиймээс суулгасангүй/,
      retry: "update-install",
    },
    {
      name: "older release signed",
      step: "download",
      text: "signature check: the signed package is not the offered release",
      says: /хуучин эсвэл өөр хувилбар/,
      retry: "update-install",
    },
    {
      name: "network",
      step: "check",
      text: "update check failed: http: Couldn't connect to server",
      says: /Интернэт холболтоо шалгаад/,
      retry: "update-retry",
    },
  ];
  for (const r of refusals) {
    it(`tells a refusal in words: ${r.name}`, async () => {
      const w = await open({
        "plugin:updater|check": r.step === "check" ? fail(r.text) : RELEASE,
        "plugin:updater|download": fail(r.text),
        "plugin:updater|install": null,
      });
      await w.page.getByTestId("open-update").click();
      if (r.step === "check") await w.page.getByTestId("update-check").click();
      else await w.page.getByTestId("update-install").click();
      const error = w.page.getByTestId("update-error");
      await error.waitFor();
      assert.equal(await error.getAttribute("role"), "alert");
      assert.match(await w.page.getByTestId("update-error-text").textContent(), r.says);
      assert.equal(await w.page.getByTestId("update-error-detail").textContent(), r.text);
      await w.page.getByTestId(r.retry).waitFor();
      await shot(w.page, `main-update-refused-${r.name.replaceAll(" ", "-")}`);
      assert.deepEqual(w.argsOf("plugin:updater|install"), [], "nothing is installed");
      await w.closeChecked();
    });
  }

  it("says when the program is up to date, and keeps a failed check at start quiet", async () => {
    const w = await open({
      "plugin:updater|check": (_, i) => (i === 0 ? fail("update check failed: HTTP 503") : null),
    });
    await w.replied("plugin:updater|check");
    assert.equal(await w.page.getByTestId("update-banner").count(), 0);
    await w.page.getByTestId("open-update").click();
    assert.equal(await w.page.getByTestId("update-error").count(), 0, "the failed check at start is not shown");
    await w.page.getByTestId("update-check").click();
    await w.page.getByTestId("update-latest").waitFor();
    await shot(w.page, "main-update-latest");
    await until(() => w.argsOf("plugin:updater|check").length === 2, "second check");
    await w.closeChecked();
  });
});
