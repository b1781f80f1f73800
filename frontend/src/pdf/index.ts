// pdf.js is large and only the pop-up's placement view needs it: load it on first use.
export const loadPdfRenderer = () => import("./renderer");
