import { createMemo, createSignal, For, type JSX, onMount, Show } from "solid-js";
import { markHidden, warningMarks } from "../../model/hidden";
import { headOf, readData, sizeText, type DataView } from "../../model/request-data";
import type { WsRequestDetails, WsRequestInfo } from "../../model/types";
import { MarkedText } from "../../ui/MarkedText";

// How much of the data the summary shows before it offers the whole.
const PREVIEW_CHARS = 240;
// The whole-data view stops here, and says so: a page can send megabytes.
const FULL_CHARS = 200_000;

const PORTAL_KINDS = new Set(["register", "login", "encrypt_upload", "bulk_sign"]);

/**
 * The request's data to show: the whole text when the bridge gave it, else the summary's preview,
 * `partial` when that was cut at 80 characters. Portal requests preview their RegID, PAdES and
 * raw requests their description, an enrollment the certificate's name: those are shown once,
 * in their own rows.
 */
function dataText(req: WsRequestInfo, details: WsRequestDetails | null | undefined): { text: string; partial: boolean } | undefined {
  if (details?.data != null) return { text: details.data, partial: false };
  if (PORTAL_KINDS.has(req.req_type) || req.req_type === "create_cert") return undefined;
  if (!req.data_preview || req.data_preview === req.description) return undefined;
  return { text: req.data_preview, partial: [...req.data_preview].length === 81 && req.data_preview.endsWith("…") };
}

/** The last part of a file address: "https://a/b/гэрээ.pdf" → "гэрээ.pdf". */
const fileName = (address: string) => address.slice(address.lastIndexOf("/") + 1) || address;

const percent = (fraction: number) => `${Math.round(fraction * 1000) / 10}%`;

/** Everything the request says, its hidden characters marked, with a warning when it holds any. */
export function RequestDetails(props: { req: WsRequestInfo; details?: WsRequestDetails | null }) {
  const sent = createMemo(() => dataText(props.req, props.details));
  const data = createMemo(() => {
    const text = sent();
    return text && readData(props.req.req_type, text.text);
  });
  const rows = () =>
    (
      [
        ["Регистрийн дугаар", props.req.reg_id],
        ["Байгууллагын регистр", props.req.org_reg_id],
        ["Портал дахь төрлийн код", props.req.type_id],
        ["Илгээх хаяг", props.req.upload_path],
        ["Нийтийн түлхүүрийн хаяг", props.req.public_key_path],
        ["Гэрчилгээнд бичих нэр", props.req.req_type === "create_cert" ? props.req.data_preview : null],
        ["Тамганы хэмжээ", props.req.sign_box_w && props.req.sign_box_h ? `${percent(props.req.sign_box_w)} × ${percent(props.req.sign_box_h)}` : null],
      ] as [string, string | null][]
    ).filter(([, v]) => v);
  // Every text the page wrote, for the warning.
  const marks = createMemo(() => {
    const view = data();
    const texts = [props.req.origin, props.req.description, view?.form === "text" ? view.text : null, ...rows().map(([, v]) => v), ...(props.req.pdf_files ?? [])];
    return texts.flatMap((t) => (t ? warningMarks(markHidden(t)) : []));
  });

  return (
    <div data-testid="request-summary" class="space-y-3">
      <Show when={marks().length > 0}>
        <p role="alert" data-testid="hidden-warning" class="rounded-lg bg-warn-bg px-3 py-2 text-xs leading-snug font-semibold text-ink-900">
          Анхаар: хүсэлтийн текстэд {marks().length} нуугдмал тэмдэгт байна ({[...new Set(marks())].slice(0, 3).map((m) => `⟨${m}⟩`).join(", ")}). Тэд
          харагдах утгыг өөрчилж болно. Итгэлгүй бол «Татгалзах» дарна уу.
        </p>
      </Show>
      <Show when={props.req.description}>
        {(text) => (
          <Field label={props.req.req_type === "pades" ? "Баримт" : "Тайлбар"}>
            <p class="text-sm break-words text-ink-900" data-testid="req-description">
              <MarkedText text={text()} />
            </p>
          </Field>
        )}
      </Show>
      <Show when={data()}>{(view) => <DataPreview view={view()} partial={sent()!.partial} />}</Show>
      <Show when={rows().length > 0}>
        <dl class="grid grid-cols-[auto_1fr] gap-x-2 gap-y-0.5 text-xs text-ink-900" data-testid="req-rows">
          <For each={rows()}>
            {([k, v]) => (
              <>
                <dt class="font-semibold text-ink-700">{k}</dt>
                <dd class="break-all">
                  <MarkedText text={v!} />
                </dd>
              </>
            )}
          </For>
        </dl>
      </Show>
      <Show when={props.req.pdf_files?.length}>
        <Field label={`Баримтууд (${props.req.pdf_files!.length})`}>
          <ul class="text-xs text-ink-900" data-testid="req-pdf-files">
            <For each={props.req.pdf_files!}>
              {(address) => (
                <li class="break-all" title={address}>
                  • <MarkedText text={fileName(address)} />
                </li>
              )}
            </For>
          </ul>
        </Field>
      </Show>
      <Show when={props.req.stamp}>
        {(src) => <img src={src()} alt="Хүсэлтийн тамга" class="h-12 w-auto rounded border border-line object-contain" data-testid="req-stamp" />}
      </Show>
    </div>
  );
}

function Field(props: { label: string; children: JSX.Element }) {
  return (
    <div>
      <p class="text-xs font-semibold text-ink-700">{props.label}</p>
      <div class="mt-0.5">{props.children}</div>
    </div>
  );
}

/** The data's beginning, and a button to the whole of it when there is more. */
function DataPreview(props: { view: DataView; partial: boolean }) {
  const [open, setOpen] = createSignal(false);
  let opener: HTMLButtonElement | undefined;
  const close = () => {
    setOpen(false);
    opener?.focus();
  };
  return (
    <Show
      when={props.view.form === "text" && props.view}
      fallback={
        <Field label="Өгөгдөл">
          <p class="rounded-lg bg-surface-3 p-2 text-xs text-ink-900" data-testid="req-preview" data-form="binary">
            Хоёртын өгөгдөл (текст биш), {sizeText(props.view.form === "binary" ? props.view.bytes : 0)}. Агуулгыг нь энд харуулах
            боломжгүй.
          </p>
        </Field>
      }
    >
      {(view) => {
        const head = () => headOf(view().text, PREVIEW_CHARS);
        return (
          <Field label={props.partial ? "Өгөгдлийн эхний 80 тэмдэгт" : view().base64 ? `Өгөгдөл (base64-ээс тайлсан, ${sizeText(view().base64!.bytes)})` : "Өгөгдөл"}>
            <pre class="max-h-24 overflow-hidden rounded-lg bg-surface-3 p-2 font-mono text-[11px] break-all whitespace-pre-wrap text-ink-900" data-testid="req-preview" data-form="text">
              <MarkedText text={head().head} />
              <Show when={head().cut}>…</Show>
            </pre>
            <Show when={!props.partial}>
              <button type="button" ref={opener} class="kk-btn kk-btn--ghost mt-1 px-3 py-2 text-xs" onClick={() => setOpen(true)} data-testid="open-data">
                Өгөгдлийг бүтнээр нь харах ({[...view().text].length} тэмдэгт)
              </button>
            </Show>
            <Show when={open()}>
              <DataDialog text={view().text} onClose={close} />
            </Show>
          </Field>
        );
      }}
    </Show>
  );
}

/** The whole data over the pop-up; Escape or the button closes it, not the request. */
function DataDialog(props: { text: string; onClose: () => void }) {
  const shown = () => headOf(props.text, FULL_CHARS);
  let closer: HTMLButtonElement | undefined;
  onMount(() => closer?.focus());
  // A listener of its own (not a delegated one), so that it runs before the pop-up's, on the
  // document, which would refuse the request.
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== "Escape") return;
    e.stopPropagation();
    props.onClose();
  };
  return (
    <div role="dialog" aria-modal="true" aria-label="Хүсэлтийн бүх өгөгдөл" class="fixed inset-0 z-80 flex flex-col bg-surface" on:keydown={onKey} data-testid="data-dialog">
      <h2 class="shrink-0 px-4 pt-3 text-sm font-bold text-ink-900">Хүсэлтийн бүх өгөгдөл</h2>
      <pre class="kk-scroll m-3 min-h-0 flex-1 rounded-lg bg-surface-3 p-2 font-mono text-[11px] break-all whitespace-pre-wrap text-ink-900" tabindex="0" data-testid="data-full">
        <MarkedText text={shown().head} />
      </pre>
      <Show when={shown().cut}>
        <p class="shrink-0 px-4 text-xs text-ink-700">Эхний {FULL_CHARS.toLocaleString("en").replace(/,/g, " ")} тэмдэгтийг харууллаа.</p>
      </Show>
      <div class="shrink-0 px-4 pt-2 pb-3">
        <button type="button" ref={closer} class="kk-btn kk-btn--primary kk-btn--block" onClick={props.onClose} data-testid="close-data">
          Хаах
        </button>
      </div>
    </div>
  );
}
