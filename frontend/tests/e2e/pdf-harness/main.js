// Exposes the front-end's PDF renderer to the end-to-end test, loaded the way the app loads it.
import { loadPdfRenderer } from "../../../src/pdf/index";

window.renderFirstPage = async (base64, cssWidth) => {
  const { openPdf, renderPage } = await loadPdfRenderer();
  const doc = await openPdf(base64);
  const canvas = document.body.appendChild(document.createElement("canvas"));
  const size = await renderPage(doc, 1, canvas, cssWidth);
  const pixel = (x, y) => [...canvas.getContext("2d").getImageData(x, y, 1, 1).data];
  return { pages: doc.numPages, size, canvas: [canvas.width, canvas.height], inside: pixel(100, 50), outside: pixel(5, 5) };
};

window.openBroken = async (base64) => {
  const { openPdf } = await loadPdfRenderer();
  try {
    await openPdf(base64);
    return "opened";
  } catch (error) {
    return error.name;
  }
};
