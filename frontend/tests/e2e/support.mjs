// Shared pieces of the end-to-end tests: a static server for a built front-end that answers
// like the shell (unknown paths get the page, a content policy on every answer), and
// Debian's chromium driven headless through playwright-core.
import { createServer } from "node:http";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

/**
 * The strictest content policy under which the pages work: no inline script or style, workers
 * only from blob URLs. The shell's own policy must allow at least this.
 */
export const CONTENT_POLICY = [
  "default-src 'self'",
  "script-src 'self'",
  "worker-src blob:",
  "style-src 'self'",
  "img-src 'self' data: blob:",
  "font-src 'self' data:",
  "connect-src 'self'",
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
  "frame-ancestors 'none'",
].join("; ");

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".mjs": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
};

/** Serves `root` on 127.0.0.1 at an ephemeral port; resolves to { origin, close }. */
export async function serve(root) {
  const base = path.resolve(root);
  const server = createServer(async (request, response) => {
    let file = decodeURIComponent(new URL(request.url, "http://localhost").pathname);
    file = path.resolve(base, "." + (file.endsWith("/") ? file + "index.html" : file));
    if (!file.startsWith(base + path.sep)) file = path.join(base, "index.html");
    let body = await readFile(file).catch(() => null);
    if (body === null) {
      file = path.join(base, "index.html");
      body = await readFile(file);
    }
    response.writeHead(200, {
      "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream",
      "Content-Security-Policy": CONTENT_POLICY,
      "Cache-Control": "no-store",
    });
    response.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

/** A headless chromium with a fresh profile; resolves to { context, close }. */
export async function launchBrowser() {
  const profile = await mkdtemp(path.join(tmpdir(), "kk-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 380, height: 540 },
  });
  return {
    context,
    close: async () => {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

/**
 * Opens a page that records its script errors, console errors and policy violations, with
 * `globals` set before the page's own scripts run, the way the shell injects them, after an
 * optional `setup` function (with its argument) that stands in for the shell's bridge.
 */
export async function openPage(context, url, globals = {}, [setup, setupArg] = [], page = undefined) {
  page ??= await context.newPage();
  if (setup) await page.addInitScript(setup, setupArg);
  const problems = [];
  page.on("pageerror", (error) => problems.push(`pageerror: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  await page.addInitScript((values) => {
    document.addEventListener("securitypolicyviolation", (e) =>
      console.error(`policy violation: ${e.violatedDirective} ${e.blockedURI}`),
    );
    for (const [name, value] of Object.entries(values)) window[name] = value;
  }, globals);
  await page.goto(url);
  return { page, problems };
}

/**
 * Serves the built front-end (dist/) and opens chromium for the tests of one file; the
 * returned object's `server` and `browser` are set once the file's tests begin.
 */
export function builtPages() {
  const pages = {};
  before(async () => {
    pages.server = await serve(path.resolve(import.meta.dirname, "../../dist"));
    pages.browser = await launchBrowser();
  });
  after(async () => {
    await pages.browser?.close();
    await pages.server?.close();
  });
  return pages;
}
