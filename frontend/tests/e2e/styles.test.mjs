// The built stylesheet carries the design tokens on :root and the kk- component classes, as
// the browser resolves them after Tailwind's processing.
import { after, before, it } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { launchBrowser, openPage, serve } from "./support.mjs";

const dist = path.resolve(import.meta.dirname, "../../dist");
let server, browser, page;

before(async () => {
  server = await serve(dist);
  browser = await launchBrowser();
  ({ page } = await openPage(browser.context, server.origin, { __KAVREL_WINDOW_LABEL__: "main" }));
  await page.locator("[data-role-view]").waitFor();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

/** "#rgb", "#rrggbb" or "#rrggbbaa" as the [r, g, b, a] the browser computes. */
function rgba(hex) {
  let h = hex.slice(1);
  if (h.length === 3) h = [...h].map((c) => c + c).join("");
  const n = (i) => parseInt(h.slice(i, i + 2), 16);
  return [n(0), n(2), n(4), h.length === 8 ? n(6) / 255 : 1];
}
const parse = (css) => {
  const [r, g, b, a = 1] = css.match(/[\d.]+/g).map(Number);
  return [r, g, b, a];
};
const sameColour = (css, hex) => parse(css).every((v, i) => Math.abs(v - rgba(hex)[i]) < (i === 3 ? 0.01 : 0.5));

it("design tokens resolve to their values", async () => {
  const colours = {
    "--color-cyan-300": "#6ed9f8",
    "--color-cyan-400": "#3cc6ef",
    "--color-cyan-500": "#21abe0",
    "--color-cyan-600": "#1174a7",
    "--color-navy-900": "#071a35",
    "--color-ink-900": "#0d1b2e",
    "--color-ink-700": "#39495f",
    "--color-ink-500": "#5b697c",
    "--color-ink-400": "#5f6e84",
    "--color-ink-300": "#c1c9d5",
    "--color-line": "#e7ecf3",
    "--color-line-strong": "#d6deea",
    "--color-surface": "#fff",
    "--color-surface-2": "#f5f8fc",
    "--color-surface-3": "#eef3f9",
    "--color-success": "#127e4f",
    "--color-success-bg": "#e8f7ef",
    "--color-danger": "#cc2e23",
    "--color-danger-bg": "#fdecea",
    "--color-warn": "#9d6015",
    "--color-warn-bg": "#fdf3e1",
    "--success-ring": "#169d6347",
    "--danger-ring": "#dd433847",
    "--warn-ring": "#e08a1e47",
  };
  const resolved = await page.evaluate((names) => {
    const probe = document.body.appendChild(document.createElement("i"));
    const out = {};
    for (const name of names) {
      probe.style.color = `var(${name})`;
      out[name] = getComputedStyle(probe).color;
    }
    const lengths = {};
    for (const name of ["--radius-card", "--radius-field", "--radius-md", "--radius-lg", "--radius-xl", "--spacing"]) {
      probe.style.width = `var(${name})`;
      probe.style.display = "block";
      lengths[name] = getComputedStyle(probe).width;
    }
    probe.remove();
    const root = getComputedStyle(document.documentElement);
    const raw = (n) => root.getPropertyValue(n).trim();
    return { out, lengths, sans: raw("--font-sans"), mono: raw("--font-mono"), body: getComputedStyle(document.body).fontFamily };
  }, Object.keys(colours));

  for (const [name, hex] of Object.entries(colours)) {
    assert.ok(sameColour(resolved.out[name], hex), `${name}: ${resolved.out[name]} is not ${hex}`);
  }
  assert.deepEqual(resolved.lengths, {
    "--radius-card": "16px",
    "--radius-field": "11px",
    "--radius-md": "6px",
    "--radius-lg": "8px",
    "--radius-xl": "12px",
    "--spacing": "4px",
  });
  assert.match(resolved.sans, /^"Segoe UI Variable",\s*"Segoe UI",\s*-apple-system,\s*system-ui,\s*sans-serif$/);
  assert.match(resolved.mono, /^"JetBrains Mono",\s*ui-monospace,\s*"?Consolas"?,\s*monospace$/);
  assert.match(resolved.body, /^"Segoe UI Variable"/);
});

it("component classes look as specified", async () => {
  const cases = [
    ["kk-btn kk-btn--primary", { display: "inline-flex", padding: "13px 18px", fontSize: "14px", fontWeight: "700", borderRadius: "11px", gap: "8px", whiteSpace: "nowrap", color: "rgb(255, 255, 255)", backgroundImage: "linear-gradient(135deg, rgb(12, 120, 153) 0%, rgb(23, 114, 186) 100%)" }],
    ["kk-btn kk-btn--secondary kk-btn--lg kk-btn--block", { padding: "15px 20px", fontSize: "15px", backgroundColor: "rgb(240, 240, 242)", color: "rgb(57, 73, 95)", width: "300px" }],
    ["kk-btn kk-btn--ghost", { backgroundColor: "rgb(245, 248, 252)" }],
    ["kk-label", { display: "block", fontSize: "12px", fontWeight: "600", margin: "0px 0px 7px 2px" }],
    ["kk-field", { display: "flex", height: "46px", padding: "0px 12px", borderRadius: "11px", boxShadow: "rgb(214, 222, 234) 0px 0px 0px 1.5px inset" }],
    ["kk-eye", { borderRadius: "8px", padding: "6px", color: "rgb(95, 110, 132)" }],
    ["kk-err", { fontSize: "11.5px", fontWeight: "600", color: "rgb(204, 46, 35)", margin: "7px 0px 0px 2px" }],
    ["kk-overlay", { zIndex: "80", display: "grid", padding: "24px" }],
    ["kk-card", { maxWidth: "320px", borderRadius: "22px", padding: "26px 22px 20px", textAlign: "center", animationName: "kk-rise" }],
    ["kk-dot", { width: "8px", height: "8px", borderRadius: "50%" }],
    ["kk-chip", { display: "inline-flex", borderRadius: "999px", padding: "6px 12px 6px 10px", fontSize: "12px", fontWeight: "700" }],
    ["kk-scroll", { overflowY: "auto", scrollbarWidth: "thin" }],
  ];
  const computed = await page.evaluate((cases) => {
    const host = document.body.appendChild(document.createElement("div"));
    host.style.width = "300px";
    return cases.map(([cls, expected]) => {
      const el = host.appendChild(document.createElement(cls.startsWith("kk-btn") || cls === "kk-eye" ? "button" : "div"));
      el.className = cls;
      const style = getComputedStyle(el);
      return Object.fromEntries(Object.keys(expected).map((k) => [k, style[k]]));
    });
  }, cases);
  cases.forEach(([cls, expected], i) => assert.deepEqual(computed[i], expected, cls));
});

it("fields show focus and error rings, disabled buttons fade", async () => {
  const rings = await page.evaluate(() => {
    const host = document.body.appendChild(document.createElement("div"));
    const field = host.appendChild(document.createElement("label"));
    field.className = "kk-field";
    const input = field.appendChild(document.createElement("input"));
    input.focus();
    const focused = getComputedStyle(field).boxShadow;
    field.classList.add("kk-field--error");
    const error = getComputedStyle(field).boxShadow;
    const button = host.appendChild(document.createElement("button"));
    button.className = "kk-btn kk-btn--primary";
    button.disabled = true;
    const disabled = getComputedStyle(button);
    return { focused, error, opacity: disabled.opacity, cursor: disabled.cursor, shadow: disabled.boxShadow };
  });
  assert.match(rings.focused, /rgb\(33, 171, 224\) 0px 0px 0px 2px inset/);
  assert.match(rings.focused, /rgba\(60, 198, 239, 0\.16\) 0px 0px 0px 4px/);
  assert.match(rings.error, /rgb\(204, 46, 35\) 0px 0px 0px 2px inset/);
  assert.deepEqual([rings.opacity, rings.cursor, rings.shadow], ["0.5", "not-allowed", "none"]);
});

it("the page fills its window and the animations exist", async () => {
  const layout = await page.evaluate(() => {
    const names = new Set();
    for (const sheet of document.styleSheets) {
      const walk = (rules) => {
        for (const rule of rules) {
          if (rule instanceof CSSKeyframesRule) names.add(rule.name);
          else if (rule.cssRules) walk(rule.cssRules);
        }
      };
      walk(sheet.cssRules);
    }
    const root = document.getElementById("root").getBoundingClientRect();
    return { keyframes: [...names].sort(), root: [root.width, root.height], margin: getComputedStyle(document.body).margin };
  });
  for (const name of ["kk-ping", "kk-pop", "kk-rise", "spin"]) assert.ok(layout.keyframes.includes(name), name);
  assert.deepEqual(layout.root, [380, 540]);
  assert.equal(layout.margin, "0px");
});

/** WCAG's contrast ratio of two [r, g, b] colours. */
function contrast(x, y) {
  const luminance = (rgb) =>
    rgb.slice(0, 3).map((v) => (v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4).reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
  const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
  return (hi + 0.05) / (lo + 0.05);
}

it("text colours keep WCAG AA contrast (4.5:1) on every background they are used on", async () => {
  const light = ["--color-surface", "--color-surface-2", "--color-surface-3"];
  // [text colour, backgrounds it is used on]
  const pairs = [
    ["--color-ink-900", light],
    ["--color-ink-700", light],
    ["--color-ink-500", light],
    ["--color-ink-400", light],
    ["--color-cyan-600", light],
    ["--color-success", ["--color-success-bg", "--color-surface"]],
    ["--color-danger", ["--color-danger-bg", "--color-surface"]],
    ["--color-warn", ["--color-warn-bg", "--color-surface"]],
    ["#fff", ["--color-danger", "--color-success"]],
    ["--color-cyan-300", ["--color-navy-900"]],
  ];
  const { colours, buttonStops, buttonText, placeholder } = await page.evaluate((names) => {
    const probe = document.body.appendChild(document.createElement("i"));
    const colours = {};
    for (const name of names) {
      probe.style.color = name.startsWith("--") ? `var(${name})` : name;
      colours[name] = getComputedStyle(probe).color;
    }
    probe.remove();
    const button = document.body.appendChild(document.createElement("button"));
    button.className = "kk-btn kk-btn--primary";
    const style = getComputedStyle(button);
    const field = document.body.appendChild(document.createElement("label"));
    field.className = "kk-field";
    const input = field.appendChild(document.createElement("input"));
    input.placeholder = "123456";
    const result = {
      colours,
      buttonStops: style.backgroundImage.match(/rgba?\([^)]*\)/g),
      buttonText: style.color,
      placeholder: [getComputedStyle(input, "::placeholder").color, getComputedStyle(field).backgroundColor],
    };
    button.remove();
    field.remove();
    return result;
  }, [...new Set(pairs.flatMap(([text, backgrounds]) => [text, ...backgrounds]))]);

  const low = [];
  for (const [text, backgrounds] of pairs)
    for (const background of backgrounds) {
      const ratio = contrast(parse(colours[text]), parse(colours[background]));
      if (ratio < 4.5) low.push(`${text} on ${background}: ${ratio.toFixed(2)}`);
    }
  const placeholderRatio = contrast(parse(placeholder[0]), parse(placeholder[1]));
  if (placeholderRatio < 4.5) low.push(`a field's placeholder ${placeholder[0]} on ${placeholder[1]}: ${placeholderRatio.toFixed(2)}`);
  assert.equal(buttonStops.length, 2, "the primary button's gradient has two ends");
  for (const stop of buttonStops) {
    const ratio = contrast(parse(buttonText), parse(stop));
    if (ratio < 4.5) low.push(`primary button text on ${stop}: ${ratio.toFixed(2)}`);
  }
  assert.deepEqual(low, []);
});
