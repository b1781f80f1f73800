// The PDF renderer. Its worker's code travels inside this module as text and starts from a blob
// URL, so it always comes from our own bundle; the pages' policy allows no other worker source.
import { getDocument, GlobalWorkerOptions, type PDFDocumentProxy } from "pdfjs-dist";
import workerSource from "pdfjs-dist/build/pdf.worker.min.mjs?raw";

export type { PDFDocumentProxy };

let worker: Worker | undefined;

function pdfWorker(): Worker {
  if (!worker) {
    const url = URL.createObjectURL(new Blob([workerSource], { type: "text/javascript;charset=utf-8" }));
    worker = new Worker(url, { type: "module", name: "pdf" });
  }
  return worker;
}

function decodeBase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** Opens a PDF given as bytes or as standard base64 (the answer of `read_pdf_b64`). */
export function openPdf(data: Uint8Array | string): Promise<PDFDocumentProxy> {
  GlobalWorkerOptions.workerPort = pdfWorker();
  return getDocument({
    data: typeof data === "string" ? decodeBase64(data) : data,
    // Documents come from outside: never compile their fonts into functions.
    isEvalSupported: false,
    enableXfa: false,
  }).promise;
}

/**
 * Draws one page (1-based) into the canvas at the given CSS width and returns the page's
 * size in PDF points, which placements are measured against.
 */
export async function renderPage(
  doc: PDFDocumentProxy,
  pageNumber: number,
  canvas: HTMLCanvasElement,
  cssWidth: number,
): Promise<{ width: number; height: number }> {
  const page = await doc.getPage(pageNumber);
  const unscaled = page.getViewport({ scale: 1 });
  const ratio = window.devicePixelRatio || 1;
  const viewport = page.getViewport({ scale: (cssWidth / unscaled.width) * ratio });
  canvas.width = Math.round(viewport.width);
  canvas.height = Math.round(viewport.height);
  canvas.style.width = `${cssWidth}px`;
  canvas.style.height = `${Math.round(viewport.height / ratio)}px`;
  const context = canvas.getContext("2d");
  if (!context) throw new Error("canvas 2d context unavailable");
  await page.render({ canvasContext: context, viewport }).promise;
  return { width: unscaled.width, height: unscaled.height };
}
