import { createEffect, createSignal, on, onCleanup, onMount, Show } from "solid-js";
import { invoke, errorText } from "../platform/bridge";
import { loadPdfRenderer } from "../pdf";
import type { PDFDocumentProxy } from "../pdf/renderer";
import { boxHeight, placeAt } from "../model/cert";
import type { Placement } from "../model/types";

/** The page's width at zoom 1 when the frame cannot be measured. */
const FALLBACK_WIDTH = 300;
const ZOOMS = [1, 1.5, 2, 3];

/**
 * A PDF page drawn by pdf.js with the stamp box on it. Clicking the page (or the arrow keys)
 * moves the box; every move reports the placement as fractions of the page. At zoom 1 the page
 * fills the frame's width; the zoom buttons enlarge it inside a scrolling frame.
 */
export function StampPlacer(props: {
  path: string;
  stamp?: string | null;
  /** Box size as fractions of the page width and height. */
  box: { w: number; h: number };
  /** The stamp image's height / width: given, the box takes that shape and `box.h` is not used. */
  aspect?: number;
  page: string;
  onPlace: (placement: Placement) => void;
  /** The document's page count, once it is read. */
  onPages?: (count: number) => void;
}) {
  let frame!: HTMLDivElement;
  let canvas!: HTMLCanvasElement;
  let box!: HTMLDivElement;
  const [doc, setDoc] = createSignal<PDFDocumentProxy>();
  const [failure, setFailure] = createSignal<string>();
  const [centre, setCentre] = createSignal({ x: 0.75, y: 0.85 });
  const [zoom, setZoom] = createSignal(1);
  const [size, setSize] = createSignal({ w: FALLBACK_WIDTH, h: 0 });
  const [pageAspect, setPageAspect] = createSignal<number>();
  // The frame's inner width, followed as the layout settles (fonts, notes above, a scroll bar).
  const [frameWidth, setFrameWidth] = createSignal(FALLBACK_WIDTH);
  onMount(() => {
    const measure = () => frame.clientWidth > 0 && setFrameWidth(Math.floor(frame.clientWidth));
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(frame);
    onCleanup(() => observer.disconnect());
  });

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
          props.onPages?.(opened.numPages);
        } catch (reason) {
          setFailure(errorText(reason));
        }
      },
    ),
  );
  onCleanup(() => void doc()?.destroy());

  const baseWidth = () => Math.max(120, frameWidth());

  createEffect(async () => {
    const d = doc();
    const width = Math.round(baseWidth() * zoom());
    if (!d) return;
    const number = props.page === "last" ? d.numPages : Math.min(d.numPages, Math.max(1, Number(props.page) || 1));
    try {
      const { renderPage } = await loadPdfRenderer();
      const page = await renderPage(d, number, canvas, width);
      setPageAspect(page.height / page.width);
      setSize({ w: width, h: Math.round((width * page.height) / page.width) });
    } catch (reason) {
      setFailure(errorText(reason));
    }
  });

  const boxH = () => {
    const pa = pageAspect();
    return props.aspect && pa ? boxHeight(props.box.w, props.aspect, pa) : props.box.h;
  };
  const placement = () => placeAt(centre().x, centre().y, props.box.w, boxH(), props.page);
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
  const zoomBy = (direction: 1 | -1) => {
    const at = ZOOMS.indexOf(zoom()) + direction;
    if (at >= 0 && at < ZOOMS.length) setZoom(ZOOMS[at]);
  };

  return (
    <div class="mt-3">
      <Show when={failure()}>{(text) => <p class="kk-err">{text()}</p>}</Show>
      <div class="mb-1.5 flex items-center justify-end gap-1.5 text-xs font-semibold text-ink-700">
        <button type="button" class="kk-btn kk-btn--ghost size-8 p-0" aria-label="Жижигрүүлэх" disabled={zoom() === ZOOMS[0]} onClick={() => zoomBy(-1)} data-testid="zoom-out">
          −
        </button>
        <span class="w-11 text-center" data-testid="zoom-level">{Math.round(zoom() * 100)}%</span>
        <button type="button" class="kk-btn kk-btn--ghost size-8 p-0" aria-label="Томруулах" disabled={zoom() === ZOOMS[ZOOMS.length - 1]} onClick={() => zoomBy(1)} data-testid="zoom-in">
          +
        </button>
      </div>
      <div ref={frame} class="kk-scroll max-h-[420px] overflow-auto rounded-lg bg-surface-3" data-testid="pdf-frame">
        <div
          class="relative w-fit cursor-crosshair shadow-card outline-cyan-500 focus:outline-2"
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
    </div>
  );
}
