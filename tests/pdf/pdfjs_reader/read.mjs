// pdf.js's reading of a PDF, for the PDF tests:
//   node read.mjs IN.pdf [OUT_DIR]
// prints JSON: "pages" (count), "fields" (the form's fields as pdf.js lists
// them: name and type, e.g. "signature") and "annotations" (per page: subtype,
// field type, field name). With OUT_DIR, every page is also rendered at
// 72 dpi with its annotations' appearances into OUT_DIR/page-N.ppm.
import { readFile, writeFile } from "node:fs/promises";
import { createCanvas } from "@napi-rs/canvas";
import * as pdfjs from "pdfjs-dist/legacy/build/pdf.mjs";

const [input, outDir] = process.argv.slice(2);
if (!input) {
  console.error("usage: node read.mjs IN.pdf [OUT_DIR]");
  process.exit(2);
}

const doc = await pdfjs.getDocument({
  data: new Uint8Array(await readFile(input)),
  isEvalSupported: false,
  useSystemFonts: false,
  verbosity: 0,
}).promise;

const fields = [];
for (const [name, entries] of Object.entries((await doc.getFieldObjects()) ?? {}))
  for (const entry of entries) if (entry.type !== undefined || entry.id) fields.push({ name, type: entry.type ?? "" });

const annotations = [];
for (let n = 1; n <= doc.numPages; ++n) {
  const page = await doc.getPage(n);
  annotations.push(
    (await page.getAnnotations()).map((a) => ({
      subtype: a.subtype,
      fieldType: a.fieldType ?? null,
      fieldName: a.fieldName ?? null,
    })),
  );
  if (outDir) {
    const viewport = page.getViewport({ scale: 1 });
    const width = Math.round(viewport.width), height = Math.round(viewport.height);
    const canvas = createCanvas(width, height);
    const context = canvas.getContext("2d");
    context.fillStyle = "white";
    context.fillRect(0, 0, width, height);
    await page.render({ canvasContext: context, viewport, annotationMode: pdfjs.AnnotationMode.ENABLE }).promise;
    const rgba = context.getImageData(0, 0, width, height).data;
    const rgb = Buffer.alloc(width * height * 3);
    for (let i = 0, j = 0; i < rgba.length; i += 4, j += 3) {
      rgb[j] = rgba[i];
      rgb[j + 1] = rgba[i + 1];
      rgb[j + 2] = rgba[i + 2];
    }
    await writeFile(`${outDir}/page-${n}.ppm`, Buffer.concat([Buffer.from(`P6\n${width} ${height}\n255\n`), rgb]));
  }
}
console.log(JSON.stringify({ pages: doc.numPages, fields, annotations }));
await doc.destroy();
