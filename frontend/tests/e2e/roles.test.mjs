// The built page in headless chromium, served the way the shell serves it: each window label
// selects its role, the port-error window explains its kind and port, and the page reaches
// the native side only through the bridge.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { builtPages, openPage } from "./support.mjs";

const pages = builtPages();

// Installs a stand-in for the shell's bridge that answers from a table and records calls.
function fakeShell(answers) {
  const calls = [];
  window.__KAVREL__ = {
    invoke: async (name, args) => {
      calls.push([name, args]);
      if (!(name in answers)) throw `Command ${name} not found`;
      const answer = answers[name];
      if (answer && typeof answer === "object" && "reject" in answer) throw answer.reject;
      return answer;
    },
    listen: () => () => {},
  };
  window.__calls = calls;
}

describe("role selection", () => {
  const IN_USE = { kind: "in_use", port: 59001 };
  const RESERVED = { kind: "reserved", port: 59001 };
  const cases = [
    { name: "main by label", globals: { __KAVREL_WINDOW_LABEL__: "main" }, role: "main" },
    { name: "pop-up by label", globals: { __KAVREL_WINDOW_LABEL__: "ws-popup" }, role: "ws-popup" },
    {
      name: "port-error in use",
      globals: { __KAVREL_WINDOW_LABEL__: "port-error", __KAVREL_PORT_ERROR__: IN_USE },
      size: [440, 440],
      role: "port-error",
      kind: "in_use",
      title: "Порт ашиглагдаж байна",
    },
    {
      name: "port-error reserved",
      globals: { __KAVREL_WINDOW_LABEL__: "port-error", __KAVREL_PORT_ERROR__: RESERVED },
      size: [440, 645],
      role: "port-error",
      kind: "reserved",
      title: "Портыг Linux нөөцөлсөн байна",
    },
    { name: "pop-up by the label on the shell's bridge", globals: { __KAVREL__: { label: "ws-popup" } }, role: "ws-popup" },
    { name: "pop-up by query, outside the shell", query: "?window=ws-popup", role: "ws-popup" },
    { name: "no label at all", role: "main" },
    { name: "a front-end route still gets the page", route: "/tokens/1", globals: { __KAVREL_WINDOW_LABEL__: "ws-popup" }, role: "ws-popup" },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const url = `${pages.server.origin}${c.route ?? "/"}${c.query ?? ""}`;
      const { page, problems } = await openPage(pages.browser.context, url, c.globals);
      try {
        if (c.size) await page.setViewportSize({ width: c.size[0], height: c.size[1] });
        const view = page.locator(`[data-role-view="${c.role}"]`);
        await view.waitFor();
        assert.equal(await page.locator("[data-role-view]").count(), 1);
        assert.equal(await page.evaluate(() => document.documentElement.dataset.role), c.role);
        assert.equal(await page.evaluate(() => typeof window.__KAVREL_PORT_ERROR__), c.kind ? "object" : "undefined");
        if (c.kind) {
          assert.equal(await view.getAttribute("data-kind"), c.kind);
          assert.equal(await page.getByTestId("port-title").textContent(), c.title);
          assert.match(await page.getByTestId("port-chip").textContent(), /127\.0\.0\.1:59001/);
          const body = await view.textContent();
          assert.match(body, /59001 портыг/);
          assert.match(await page.getByTestId("port-cause").textContent(), /^Шалтгаан: [^_]+$/);
          assert.ok(!body.includes(c.kind), "the kind is told in words, not as its code");
          assert.ok(!/программ/i.test(body), "програм is spelt one way");
          // The window is not resizable: everything must fit without the page scrolling.
          const overflow = await page.evaluate(() => document.documentElement.scrollHeight - innerHeight);
          assert.ok(overflow <= 0, `page overflows its window by ${overflow}px`);
        }
        assert.deepEqual(problems, []);
      } finally {
        await page.close();
      }
    });
  }
});

describe("bridge in the page", () => {
  it("main shows the version the shell reports", async () => {
    const { page, problems } = await openPage(pages.browser.context, pages.server.origin, { __KAVREL_WINDOW_LABEL__: "main" }, [
      fakeShell,
      { "plugin:app|version": "3.0.5" },
    ]);
    try {
      await page.getByTestId("app-version").waitFor();
      assert.equal(await page.getByTestId("app-version").textContent(), "v3.0.5");
      const calls = await page.evaluate(() => window.__calls);
      assert.deepEqual(calls.filter(([name]) => name === "plugin:app|version"), [["plugin:app|version", {}]]);
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
    }
  });

  it("port-error restart asks the process add-on and shows a refusal as text, never as markup", async () => {
    const refusal = "<img src=x onerror=\"window.__injected=1\"> Command plugin:process|restart not allowed by ACL";
    const { page } = await openPage(
      pages.browser.context,
      pages.server.origin,
      { __KAVREL_WINDOW_LABEL__: "port-error", __KAVREL_PORT_ERROR__: { kind: "in_use", port: 59001 } },
      [fakeShell, { "plugin:process|restart": { reject: refusal } }],
    );
    await page.getByRole("button").click();
    const error = page.locator(".kk-err");
    await error.waitFor();
    assert.equal(await error.textContent(), refusal);
    assert.equal(await error.locator("img").count(), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    assert.deepEqual(await page.evaluate(() => window.__calls), [["plugin:process|restart", {}]]);
    assert.equal(await page.getByRole("button").isEnabled(), true, "the user can try again");
    await page.close();
  });
});
