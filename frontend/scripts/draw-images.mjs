// Draws the product's images from the vector sources below and writes them into the project:
// the page icon (src/assets/logo.svg), the wordmark (src/assets/kavrelkey.png), the default
// stamp and the logo variants (public/). The PNG files are committed; run this only when a
// drawing changes:  node scripts/draw-images.mjs   (needs /usr/bin/chromium)
import { writeFileSync } from "node:fs";
import { chromium } from "playwright-core";

const BLUE = ["#39c6f0", "#1a7fd0"];
const NAVY = ["#162750", "#081229"];

// The letter mark and the signature stroke, in a 100 x 100 box.
function mark({ letter = "#fff", stroke = "#c9f1ff", withLetter = true, withStroke = true } = {}) {
  const k = withLetter
    ? `<g fill="none" stroke="${letter}" stroke-width="9" stroke-linecap="round" stroke-linejoin="round">
         <path d="M37 22V60"/><path d="M65 22L40 44"/><path d="M47 39L67 60"/></g>`
    : "";
  const s = withStroke
    ? `<path d="M20 76C30 64 38 86 49 75S64 64 71 72 78 80 84 70" fill="none" stroke="${stroke}"
         stroke-width="${withLetter ? 4.5 : 7}" stroke-linecap="round" stroke-linejoin="round"/>`
    : "";
  return k + s;
}

function tile({ size, ground, radius = 22, ...rest }) {
  const fill = Array.isArray(ground) ? "url(#g)" : ground;
  const defs = Array.isArray(ground)
    ? `<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">
         <stop offset="0" stop-color="${ground[0]}"/><stop offset="1" stop-color="${ground[1]}"/></linearGradient></defs>`
    : "";
  const back = ground ? `<rect width="100" height="100" rx="${radius}" fill="${fill}"/>` : "";
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100" width="${size}" height="${size}">${defs}${back}${mark(rest)}</svg>`;
}

function handwritten({ width, height, parts, size, fit = false }) {
  const spans = parts.map(([text, colour]) => `<tspan fill="${colour}">${text}</tspan>`).join("");
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}"${fit ? " data-fit" : ""}>
    <text x="${width / 2}" y="${Math.round(height * 0.64)}" text-anchor="middle" font-family="Z003, 'URW Chancery L', cursive"
      font-style="italic" font-size="${size}">${spans}</text></svg>`;
}

function stamp() {
  const ink = "#1f4fbf";
  const S = 296, c = S / 2;
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${S}" height="${S}" viewBox="0 0 ${S} ${S}">
    <defs>
      <path id="top" d="M ${c - 108} ${c} A 108 108 0 0 1 ${c + 108} ${c}"/>
      <path id="bottom" d="M ${c - 121} ${c} A 121 121 0 0 0 ${c + 121} ${c}"/>
    </defs>
    <g fill="none" stroke="${ink}">
      <circle cx="${c}" cy="${c}" r="143" stroke-width="6"/>
      <circle cx="${c}" cy="${c}" r="133" stroke-width="2"/>
      <circle cx="${c}" cy="${c}" r="90" stroke-width="2"/>
    </g>
    <g fill="${ink}" font-family="'DejaVu Sans', sans-serif" font-weight="bold" text-anchor="middle">
      <text font-size="30" letter-spacing="6"><textPath href="#top" startOffset="50%">ЦАХИМ</textPath></text>
      <text font-size="26" letter-spacing="3"><textPath href="#bottom" startOffset="50%">ГАРЫН ҮСЭГ</textPath></text>
      <text x="${c - 118}" y="${c + 8}" font-size="16">★</text>
      <text x="${c + 118}" y="${c + 8}" font-size="16">★</text>
      <g transform="rotate(-24 ${c} ${c})">
        <rect x="${c - 128}" y="${c - 22}" width="256" height="44" fill="none" stroke="${ink}" stroke-width="4"/>
        <rect x="${c - 122}" y="${c - 16}" width="244" height="32" fill="none" stroke="${ink}" stroke-width="1.5"/>
        <text x="${c}" y="${c + 9}" font-size="25" letter-spacing="0.5">БАТАЛГААЖЛАА</text>
      </g>
    </g></svg>`;
}

const images = [
  ["public/logo.png", 1024, 1024, tile({ size: 1024, ground: BLUE })],
  ["public/logo1.png", 1024, 1024, tile({ size: 1024, ground: NAVY, letter: "#6ed9f8", stroke: "#3cc6ef" })],
  ["public/logo2.png", 1024, 1024, tile({ size: 1024, ground: BLUE, withLetter: false, stroke: "#fff" })],
  ["public/logo3.png", 820, 820, tile({ size: 820, ground: "#fff", letter: "#1a7fd0", stroke: "#39c6f0" })],
  ["public/logo4.png", 820, 820, tile({ size: 820, ground: "#1488c4" })],
  ["public/logo5.png", 512, 512, tile({ size: 512, ground: BLUE })],
  ["public/logo6.png", 865, 811, handwritten({ width: 865, height: 811, size: 330, parts: [["Kk", "#1a7fd0"]] })],
  ["public/logo7.png", 1024, 1024, tile({ size: 1024, ground: null, letter: "#1a7fd0", stroke: "#39c6f0" })],
  ["public/logo8.png", 1024, 1024, tile({ size: 1024, ground: BLUE, radius: 0 })],
  ["public/default_stamp.png", 296, 296, stamp()],
  [
    "src/assets/kavrelkey.png",
    1400,
    580,
    handwritten({ width: 1400, height: 580, size: 340, fit: true, parts: [["Kavrel", "#ffffff"], ["Key", "#6ed9f8"]] }),
  ],
];

writeFileSync("src/assets/logo.svg", tile({ size: 64, ground: BLUE }).replace(/\s+/g, " ") + "\n");

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
});
try {
  const page = await browser.newPage({ deviceScaleFactor: 1 });
  for (let [file, width, height, svg] of images) {
    await page.setViewportSize({ width, height });
    await page.setContent(`<!doctype html><body style="margin:0;background:transparent">${svg}</body>`);
    await page.evaluate(() => document.fonts.ready);
    // A wordmark is cut to its ink, with a small margin, so that pages can size it by height.
    const fitted = await page.evaluate(() => {
      const svg = document.querySelector("svg[data-fit]");
      if (!svg) return null;
      const box = svg.querySelector("text").getBBox();
      const pad = Math.round(box.height * 0.06);
      const [w, h] = [Math.ceil(box.width) + 2 * pad, Math.ceil(box.height) + 2 * pad];
      svg.setAttribute("viewBox", `${Math.floor(box.x) - pad} ${Math.floor(box.y) - pad} ${w} ${h}`);
      svg.setAttribute("width", w);
      svg.setAttribute("height", h);
      return [w, h];
    });
    if (fitted) [width, height] = fitted;
    const png = await page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width, height } });
    writeFileSync(file, png);
    console.log(`${file}: ${width}x${height}, ${png.length} bytes`);
  }
} finally {
  await browser.close();
}
