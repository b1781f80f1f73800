import { createEffect, createSignal, on, onCleanup, Show } from "solid-js";
import { invoke, errorText } from "../platform/bridge";
import { loadPdfRenderer } from "../pdf";
import type { PDFDocumentProxy } from "../pdf/renderer";
import { placeAt } from "../model/cert";
import type { Placement } from "../model/types";

const PREVIEW_WIDTH = 300;

/**
 * A PDF page drawn by pdf.js with the stamp box on it. Clicking the page (or the arrow keys)
 * moves the box; every move reports the placement as fractions of the page.
 */
export function StampPlacer(props: {
  path: string;
  stamp?: string | null;
  /** Box size as fractions of the page width and height. */
  box: { w: number; h: number };
  page: string;
  onPlace: (placement: Placement) => void;
}) {
  let canvas!: HTMLCanvasElement;
  let box!: HTMLDivElement;
  const [doc, setDoc] = createSignal<PDFDocumentProxy>();
  const [failure, setFailure] = createSignal<string>();
  const [centre, setCentre] = createSignal({ x: 0.75, y: 0.85 });
  const [size, setSize] = createSignal({ w: PREVIEW_WIDTH, h: 0 });

  createEffect(
    on(
      () => props.path,
      async (path) => {
        setFailure(undefined);
        try {
          const [{ openPdf }, data] = await Promise.all([loadPdfRenderer(), invoke("read_pdf_b64", { path })]);
          const opened = await openPdf(data);
          doc()?.destroy();
          setDoc(opened);
        } catch (reason) {
          setFailure(errorText(reason));
        }
      },
    ),
  );
  onCleanup(() => void doc()?.destroy());

  createEffect(async () => {
    const d = doc();
    if (!d) return;
    const number = props.page === "last" ? d.numPages : Math.min(d.numPages, Math.max(1, Number(props.page) || 1));
    try {
      const { renderPage } = await loadPdfRenderer();
      const page = await renderPage(d, number, canvas, PREVIEW_WIDTH);
      setSize({ w: PREVIEW_WIDTH, h: Math.round((PREVIEW_WIDTH * page.height) / page.width) });
    } catch (reason) {
      setFailure(errorText(reason));
    }
  });

  const placement = () => placeAt(centre().x, centre().y, props.box.w, props.box.h, props.page);
  createEffect(() => props.onPlace(placement()));
  // The box is positioned through the style object, which the page's content policy allows.
  createEffect(() => {
    const p = placement();
    const { w, h } = size();
    Object.assign(box.style, {
      left: `${p.nx * w}px`,
      top: `${p.ny * h}px`,
      width: `${p.nw * w}px`,
      height: `${(p.nh ?? p.nw) * h}px`,
    });
  });

  function click(e: MouseEvent) {
    const rect = canvas.getBoundingClientRect();
    setCentre({ x: (e.clientX - rect.left) / rect.width, y: (e.clientY - rect.top) / rect.height });
  }
  function key(e: KeyboardEvent) {
    const step = 0.02;
    const moves: Record<string, [number, number]> = {
      ArrowLeft: [-step, 0],
      ArrowRight: [step, 0],
      ArrowUp: [0, -step],
      ArrowDown: [0, step],
    };
    const move = moves[e.key];
    if (!move) return;
    e.preventDefault();
    const c = centre();
    setCentre({ x: Math.min(1, Math.max(0, c.x + move[0])), y: Math.min(1, Math.max(0, c.y + move[1])) });
  }

  return (
    <div class="mt-3">
      <Show when={failure()}>{(text) => <p class="kk-err">{text()}</p>}</Show>
      <div
        class="relative mx-auto w-fit cursor-crosshair overflow-hidden rounded-lg shadow-card outline-cyan-500 focus:outline-2"
        tabindex={0}
        role="application"
        aria-label="Тамга байрлуулах: хуудсан дээр дарах эсвэл сумаар зөөнө"
        data-testid="stamp-placer"
        onClick={click}
        onKeyDown={key}
      >
        <canvas ref={canvas} class="block bg-white" data-testid="pdf-canvas" />
        <div ref={box} class="pointer-events-none absolute rounded border-2 border-cyan-500 bg-cyan-300/25" data-testid="stamp-box">
          <Show when={props.stamp}>
            {(src) => <img src={src()} alt="" class="size-full object-contain" draggable={false} />}
          </Show>
        </div>
      </div>
    </div>
  );
}
