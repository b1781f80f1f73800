// Pictures and accessibility checks of a window's current state, for any browser test:
//
//   await keepScreen(page, "popup-pades-wrong-pin"); // test-results/screens/popup-pades-wrong-pin.png
//   await expectNoContrastViolations(page);          // fails listing every text below WCAG AA
//
// keepScreen sizes the page as the user sees its window (the pop-up 380 x 540, main 380 x 540,
// the port-error window by its kind) before the picture; the pictures are the
// test run's artefacts. axeViolations runs axe-core inside the page for other rules too.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

export const SCREENS_DIR = path.resolve(import.meta.dirname, "../../test-results/screens");
mkdirSync(SCREENS_DIR, { recursive: true });

/**
 * Each window's size as the user sees it, by its label (and the port-error window by its kind).
 * "main" is configured at 380 x 500 but the application's set-up resizes it to 380 x 540 before
 * it is first shown (src/app/run.cpp), and the App tests check that size on screen.
 */
export const WINDOW_SIZES = {
  main: { width: 380, height: 540 },
  "ws-popup": { width: 380, height: 540 },
  "port-error": { width: 440, height: 440 },
  "port-error:reserved": { width: 440, height: 645 },
};

/** The size of the window the page plays, from the role and kind it shows. */
export async function windowSize(page) {
  const { role, kind } = await page.evaluate(() => ({
    role: document.documentElement.dataset.role,
    kind: document.querySelector("[data-kind]")?.getAttribute("data-kind"),
  }));
  return WINDOW_SIZES[`${role}:${kind}`] ?? WINDOW_SIZES[role] ?? WINDOW_SIZES["ws-popup"];
}

/** Resizes the page to its window's size, when it differs, and lets the new layout paint. */
export async function fitToWindow(page) {
  const size = await windowSize(page);
  const now = page.viewportSize();
  if (now?.width === size.width && now?.height === size.height) return;
  await page.setViewportSize(size);
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
}

/** Keeps a picture of the page's current state as `<name>.png` under test-results/screens/. */
export async function keepScreen(page, name) {
  assert.match(name, /^[\w-]+$/, "a screen's name is a file name without folders");
  await fitToWindow(page);
  await page.screenshot({ path: path.join(SCREENS_DIR, `${name}.png`), animations: "disabled" });
}

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

/**
 * Runs axe-core in the page (evaluated through the debugging protocol, which the pages'
 * content policy does not govern) and returns the violations of `rules`, each as
 * { rule, nodes: [{ target, text, summary }] }. axe leaves text over a gradient undecided;
 * for "color-contrast" such text is judged here against every colour the gradients under it
 * can blend to (see worstOverGradient), and a shortfall is returned as a violation.
 */
export async function axeViolations(page, rules = ["color-contrast"]) {
  if (!(await page.evaluate(() => "axe" in window))) {
    await page.evaluate(AXE_SOURCE);
    await page.evaluate(`window.__kkWorstOverGradient = ${worstOverGradient}`);
  }
  return page.evaluate(
    async (only) => {
      const worstOverGradient = window.__kkWorstOverGradient;
      const result = await window.axe.run(document, {
        runOnly: { type: "rule", values: only },
        resultTypes: ["violations", "incomplete"],
      });
      const describe = (n, summary) => ({
        target: n.target.join(" "),
        text: document.querySelector(n.target.join(" "))?.textContent?.trim().slice(0, 60) ?? "",
        summary,
      });
      const found = result.violations.map((v) => ({ rule: v.id, nodes: v.nodes.map((n) => describe(n, n.any.map((c) => c.message).join("; "))) }));
      const overGradient = result.incomplete
        .filter((v) => v.id === "color-contrast")
        .flatMap((v) => v.nodes)
        .flatMap((n) => {
          const data = n.any.find((c) => c.data?.messageKey === "bgGradient")?.data;
          if (!data) return [];
          const expected = parseFloat(data.expectedContrastRatio);
          const worst = worstOverGradient(document.querySelector(n.target.join(" ")));
          if (worst.ratio >= expected) return [];
          return [describe(n, `contrast of ${worst.ratio.toFixed(2)} over a gradient (foreground ${worst.fg}, background ${worst.bg}); expected ${expected}:1`)];
        });
      if (overGradient.length) {
        const entry = found.find((v) => v.rule === "color-contrast");
        if (entry) entry.nodes.push(...overGradient);
        else found.push({ rule: "color-contrast", nodes: overGradient });
      }
      return found;
    },
    rules,
  );
}

/**
 * The lowest contrast of `el`'s text against the backgrounds under it: its own and its
 * ancestors' colours and gradients, down to the first opaque colour (else white), each
 * gradient taken at each colour stop and halfway between stops. Runs in the page.
 */
function worstOverGradient(el) {
  const parse = (css) => {
    const [r, g, b, a = 1] = css.match(/[\d.]+/g).map(Number);
    return [r, g, b, a];
  };
  const over = ([r, g, b, a], [R, G, B]) => [r * a + R * (1 - a), g * a + G * (1 - a), b * a + B * (1 - a), 1];
  const luminance = (rgb) =>
    rgb.slice(0, 3).map((v) => (v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4).reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
  const ratio = (x, y) => {
    const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
    return (hi + 0.05) / (lo + 0.05);
  };
  const hex = (rgb) => "#" + rgb.slice(0, 3).map((v) => Math.round(v).toString(16).padStart(2, "0")).join("");
  // Layers from the top down: each a list of the colours it may show at a point.
  const layers = [];
  for (let e = el; e; e = e.parentElement) {
    const style = getComputedStyle(e);
    for (const gradient of style.backgroundImage.match(/[a-z-]*gradient\((?:[^()]|\([^()]*\))*\)/g) ?? []) {
      const stops = (gradient.match(/rgba?\([^)]*\)/g) ?? []).map(parse);
      const halves = stops.slice(1).map((s, i) => s.map((v, k) => (v + stops[i][k]) / 2));
      layers.push([...stops, ...halves]);
    }
    const colour = parse(style.backgroundColor);
    if (colour[3] > 0) layers.push([colour]);
    if (colour[3] === 1) break;
  }
  let backgrounds = [[255, 255, 255, 1]];
  for (const layer of layers.reverse()) backgrounds = layer.flatMap((top) => backgrounds.map((under) => over(top, under)));
  const text = parse(getComputedStyle(el).color);
  let worst = { ratio: Infinity };
  for (const bg of backgrounds) {
    const fg = over(text, bg);
    const r = ratio(fg, bg);
    if (r < worst.ratio) worst = { ratio: r, fg: hex(fg), bg: hex(bg) };
  }
  return worst;
}

/** Fails when any text on the page has less contrast than WCAG AA asks (4.5:1, large 3:1). */
export async function expectNoContrastViolations(page) {
  const violations = await axeViolations(page, ["color-contrast"]);
  const lines = violations.flatMap((v) => v.nodes.map((n) => `${n.target} "${n.text}": ${n.summary}`));
  assert.deepEqual(lines, [], `texts below WCAG AA contrast:\n${lines.join("\n")}`);
}
