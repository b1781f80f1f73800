// The PDF renderer under the shell's content policy: its worker must start from our own
// bundle (a blob URL), never from another origin, and a page must actually be drawn.
import { after, before, it } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { build } from "vite";
import { launchBrowser, openPage, serve } from "./support.mjs";
import { pdfBase64 } from "./bridge-double.mjs";

let out, server, browser;

before(async () => {
  out = await mkdtemp(path.join(tmpdir(), "kk-pdf-harness-"));
  await build({
    configFile: false,
    root: path.join(import.meta.dirname, "pdf-harness"),
    logLevel: "error",
    build: { outDir: out, emptyOutDir: true, target: "es2022", assetsInlineLimit: 0, modulePreload: { polyfill: false } },
  });
  server = await serve(out);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
  if (out) await rm(out, { recursive: true, force: true });
});

/** A one-page PDF, 200 x 100 points, with a red rectangle from (20,20) to (180,80). */
const redBoxPdf = () => pdfBase64({ width: 200, height: 100, content: "1 0 0 rg 20 20 160 60 re f" });

it("draws a page with its worker started from a blob URL", async () => {
  const { page, problems } = await openPage(browser.context, server.origin);
  const workers = [];
  page.on("worker", (worker) => workers.push(worker.url()));
  const result = await page.evaluate((b64) => window.renderFirstPage(b64, 200), redBoxPdf());
  assert.equal(result.pages, 1);
  assert.deepEqual(result.size, { width: 200, height: 100 });
  assert.deepEqual(result.canvas, [200, 100]);
  assert.deepEqual(result.inside, [255, 0, 0, 255]);
  assert.deepEqual(result.outside, [255, 255, 255, 255]);
  assert.equal(workers.length, 1);
  assert.match(workers[0], /^blob:/);
  assert.deepEqual(problems, []);
  await page.close();
});

it("refuses bytes that are not a PDF", async () => {
  const { page } = await openPage(browser.context, server.origin);
  const outcome = await page.evaluate((b64) => window.openBroken(b64), Buffer.from("not a pdf at all").toString("base64"));
  assert.equal(outcome, "InvalidPDFException");
  await page.close();
});
