// A stand-in for the shell's bridge in a built page. It enforces the window's allow-list the way
// the shell does (a "plugin:" key outside it fails with "Command {} not allowed by ACL"), hands
// every other call to the test's answer table in Node, and lets the test emit events.
// The allowed keys come from allow-list.json, which a native test keeps equal to the shell's
// resolved access table.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { openPage } from "./support.mjs";
import { WINDOW_SIZES } from "./screens.mjs";

export const ALLOW_LIST = JSON.parse(readFileSync(path.join(import.meta.dirname, "allow-list.json"), "utf8"));

// Runs in the page before its scripts: the bridge object the shell would inject.
function installDouble({ label, allowed }) {
  const listeners = new Map();
  const allowedKeys = new Set(allowed);
  window.__KAVREL_WINDOW_LABEL__ = label;
  window.__KAVREL__ = {
    label,
    async invoke(name, args) {
      if (name.startsWith("plugin:") && !allowedKeys.has(name)) {
        await window.__kkRefused(name);
        throw `Command ${name} not allowed by ACL`;
      }
      const answer = await window.__kkAnswer(name, JSON.parse(JSON.stringify(args ?? {})));
      // Counted before the page sees the reply; a test waits on it to know the reply arrived.
      window.__kkReplied[name] = (window.__kkReplied[name] ?? 0) + 1;
      if ("error" in answer) throw answer.error;
      return answer.value;
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
  };
  window.__kkReplied = {};
  window.__kkEmit = (event, payload) => {
    for (const handler of listeners.get(event) ?? []) handler({ event, payload });
    return listeners.get(event)?.size ?? 0;
  };
}

/** An answer that makes the call fail with `text`. */
export const fail = (text) => ({ [FAIL]: text });
const FAIL = Symbol("fail");

/**
 * Opens the built page as window `label`. `answers` maps command names to values or to
 * functions of (args, callIndex) returning a value, a promise, or fail(text). Unknown
 * application commands fail with "Command {} not found", as in the shell. The page has the
 * window's size; `globals` are set before the page's scripts run, as the shell injects them.
 */
export async function openWindow(context, origin, label, answers, { allowed = ALLOW_LIST[label], globals = {} } = {}) {
  const calls = [];
  const refused = [];
  const page = await context.newPage();
  await page.setViewportSize(WINDOW_SIZES[label] ?? WINDOW_SIZES["ws-popup"]);
  await page.exposeFunction("__kkRefused", (name) => void refused.push(name));
  await page.exposeFunction("__kkAnswer", async (name, args) => {
    const index = calls.filter(([n]) => n === name).length;
    calls.push([name, args]);
    if (!(name in answers)) return { error: `Command ${name} not found` };
    let answer = answers[name];
    if (typeof answer === "function") answer = await answer(args, index);
    if (answer && typeof answer === "object" && FAIL in answer) return { error: answer[FAIL] };
    return { value: answer ?? null };
  });
  const opened = await openPage(context, origin, globals, [installDouble, { label, allowed }], page);
  return {
    page,
    problems: opened.problems,
    calls,
    refused,
    /** The calls of one command, as their argument objects. */
    argsOf: (name) => calls.filter(([n]) => n === name).map(([, a]) => a),
    /** Resolves once the page has had `count` replies to `name`. */
    replied: (name, count = 1) => page.waitForFunction(([n, c]) => (window.__kkReplied[n] ?? 0) >= c, [name, count]),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__kkEmit(e, p), [event, payload]),
    /** Closes the page after checking it called only granted keys and had no errors. */
    async closeChecked() {
      assert.deepEqual(refused, [], "the page only calls keys the allow-list grants");
      assert.deepEqual(opened.problems, []);
      await page.close();
    },
  };
}

/** A PDF of `pages` pages of the given size in points, each drawing `content`. */
export function pdfBase64({ width = 595, height = 842, content = "", pages = 1 } = {}) {
  const kids = Array.from({ length: pages }, (_, i) => `${3 + 2 * i} 0 R`).join(" ");
  const objects = ["<< /Type /Catalog /Pages 2 0 R >>", `<< /Type /Pages /Kids [${kids}] /Count ${pages} >>`];
  for (let i = 0; i < pages; i++)
    objects.push(
      `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${width} ${height}] /Resources << >> /Contents ${4 + 2 * i} 0 R >>`,
      `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
    );
  let pdf = "%PDF-1.4\n";
  const offsets = objects.map((body, i) => {
    const at = pdf.length;
    pdf += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return at;
  });
  const xref = pdf.length;
  pdf += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  pdf += offsets.map((o) => `${String(o).padStart(10, "0")} 00000 n \n`).join("");
  pdf += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(pdf, "latin1").toString("base64");
}
