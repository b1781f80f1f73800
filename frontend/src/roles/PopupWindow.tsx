import { createMemo, createSignal, For, Match, onCleanup, onMount, Show, Switch } from "solid-js";
import { errorText, invoke, listen } from "../platform/bridge";
import { ANY_FILTER, hideWindow, pickFiles, revealInFolder } from "../platform/shell";
import { baseName, stripDataUrl } from "../model/cert";
import { isWsRequest, needsCert, needsFiles, offersManualStamp, popup, type RequestState, type Stage } from "../model/request";
import { resultText } from "../model/popup-texts";
import { errorMessage, isPinCode, phaseText, type Outcome } from "../model/texts";
import type { BulkReady, Placement, UploadProgress, WsRequestDetails, WsRequestInfo, WsResult } from "../model/types";
import type { CommandArgs } from "../platform/contract";
import { Hero } from "../ui/Hero";
import { Card, Notice, PinField, Select, Spinner } from "../ui/Fields";
import { StampPlacer } from "../ui/StampPlacer";
import { TokenCertPicker, type Choice } from "../ui/TokenCertPicker";
import { RequestDetails } from "./popup/RequestDetails";
import { RequestHeader } from "./popup/RequestHeader";

/**
 * The approval pop-up: one web page's request at a time. A new "ws-request" replaces whatever
 * is shown; events naming another request are ignored. It never listens to announcements.
 */
export function PopupWindow() {
  // The shown request and all that belongs to it, in one value (see `popup`).
  const [state, setState] = createSignal<RequestState>();
  // The request itself keeps its identity through the other changes, so its view stays mounted.
  const request = createMemo(() => state()?.request);
  const stage = () => state()?.stage;

  onMount(() => {
    const stops = [
      listen("ws-request", (payload) => {
        if (isWsRequest(payload)) setState((s) => popup.show(s, payload));
      }),
      listen("ws-upload-progress", (p) => setState((s) => popup.progress(s, p))),
      listen("ws-saved-dir", (p) => setState((s) => popup.savedDir(s, p))),
      listen("ws-pades-ready", (p) => setState((s) => popup.padesReady(s, p))),
      listen("ws-bulk-ready", (p) => setState((s) => popup.bulkReady(s, p))),
      listen("ws-result", (p) => setState((s) => popup.result(s, p))),
    ];
    onCleanup(() => stops.forEach((stop) => stop()));
  });

  // Escape refuses the request while it waits for the user; the form handles Enter itself.
  const onKey = (e: KeyboardEvent) => {
    const id = request()?.id;
    if (e.key !== "Escape" || id === undefined) return;
    if (stage() === "form") void reject(id);
    else if (stage() === "placing") void cancelPlacement(id);
  };
  onMount(() => {
    document.addEventListener("keydown", onKey);
    onCleanup(() => document.removeEventListener("keydown", onKey));
  });

  // An answer's reply may come after the request's next event ("ws-bulk-ready", "ws-result"),
  // or after another request has replaced it: it moves on only the request it was sent for, and
  // only from the step that sent it.
  const answered = (id: string, from: Stage) => () => setState((s) => popup.answered(s, id, from));

  // A refused request ends without "ws-result" (the bridge only reports work it ran), so the
  // pop-up shows the refusal itself.
  async function reject(id: string) {
    await invoke("reject_ws_request", { id }).catch(() => {});
    setState((s) => popup.refused(s, id));
  }
  async function cancelPlacement(id: string) {
    await invoke("cancel_bulk_placement", { id }).catch(() => {});
    answered(id, "placing")();
  }

  return (
    <div data-role-view="ws-popup" class="flex h-full flex-col bg-surface-2">
      <Show
        when={request()}
        keyed
        fallback={
          <>
            <Hero>
              <p class="mt-2 text-sm font-medium text-ink-300">Вэб хуудасны хүсэлт</p>
            </Hero>
            <main class="kk-scroll flex-1 p-4">
              <Card class="text-center" testid="waiting">
                <span class="kk-dot bg-cyan-400" />
                <p class="mt-2 text-sm font-semibold text-ink-700">Хүсэлт хүлээж байна</p>
              </Card>
            </main>
          </>
        }
      >
        {(req) => {
          // What the summary leaves out (the whole data, a required certificate); none from an
          // older bridge, which knows no such command.
          const [details, setDetails] = createSignal<WsRequestDetails | null>();
          invoke("get_ws_request_details", { id: req.id }).then(setDetails, () => setDetails(null));
          return (
            <div class="flex min-h-0 flex-1 flex-col" data-testid="request" data-request-id={req.id} data-generation={state()?.generation}>
              <RequestHeader req={req} />
              <Switch>
                <Match when={stage() === "form"}>
                  <ApproveForm req={req} details={details()} onReject={() => reject(req.id)} onApproved={answered(req.id, "form")} />
                </Match>
                <Match when={stage() === "placing" && state()?.bulk}>
                  {(ready) => (
                    <main class="kk-scroll flex-1 p-4">
                      <BulkPlacement ready={ready()} req={req} onCancel={() => cancelPlacement(req.id)} onDone={answered(req.id, "placing")} />
                    </main>
                  )}
                </Match>
                <Match when={stage() === "running" || stage() === "ended"}>
                  <main class="kk-scroll flex-1 p-4">
                    <Progress req={req} rows={state()?.progress ?? []} padesReady={state()?.padesReady ?? false} savedDir={state()?.savedDir} result={state()?.result} />
                  </main>
                </Match>
              </Switch>
            </div>
          );
        }}
      </Show>
    </div>
  );
}

/** Enter anywhere in the form but on a button (which acts itself) approves it. */
function enterSubmits(e: KeyboardEvent & { currentTarget: HTMLFormElement }) {
  if (e.key !== "Enter" || e.target instanceof HTMLButtonElement) return;
  e.preventDefault();
  e.currentTarget.requestSubmit();
}

/**
 * The request's details scroll between the header and the answer; the certificate, the PIN with
 * its error and both buttons stay at the bottom, so all that is approved is in view at once.
 */
function ApproveForm(props: { req: WsRequestInfo; details?: WsRequestDetails | null; onReject: () => void; onApproved: () => void }) {
  const [choice, setChoice] = createSignal<Choice>({});
  const [pin, setPin] = createSignal("");
  const [files, setFiles] = createSignal<string[]>([]);
  const [manual, setManual] = createSignal(false);
  const [busy, setBusy] = createSignal(false);
  const [outcome, setOutcome] = createSignal<Outcome>();
  const [pinWrong, setPinWrong] = createSignal(false);

  const ready = () =>
    !!choice().token && (!needsCert(props.req) || !!choice().cert) && pin() !== "" && (!needsFiles(props.req) || files().length > 0);

  async function approve(e: Event) {
    e.preventDefault();
    const token = choice().token;
    if (!ready() || busy() || !token) return;
    setBusy(true);
    setOutcome(undefined);
    // The answer names the request it was given for, so it never reaches a later one.
    const args: CommandArgs<"approve_ws_request"> = { id: props.req.id, token, pin: pin() };
    if (needsCert(props.req)) args.cert = choice().cert;
    if (needsFiles(props.req)) args.files = files();
    if (props.req.stamp) args.stampB64 = stripDataUrl(props.req.stamp);
    if (offersManualStamp(props.req)) args.manualStamp = manual();
    try {
      await invoke("approve_ws_request", args);
      setPin("");
      props.onApproved();
    } catch (reason) {
      const text = errorText(reason);
      setPinWrong(isPinCode(text));
      if (isPinCode(text)) setPin("");
      setOutcome(errorMessage(text));
    } finally {
      setBusy(false);
    }
  }

  async function chooseFiles() {
    try {
      const chosen = await pickFiles("Илгээх файлууд", [ANY_FILTER]);
      if (chosen.length) setFiles(chosen);
    } catch (reason) {
      setOutcome(errorMessage(errorText(reason)));
    }
  }

  return (
    <form class="flex min-h-0 flex-1 flex-col" onSubmit={approve} onKeyDown={enterSubmits} data-testid="approve-form">
      <div class="kk-scroll min-h-0 flex-1 px-4 py-3" data-testid="request-body">
        <RequestDetails req={props.req} details={props.details} />
        <Show when={needsFiles(props.req)}>
          <button type="button" class="kk-btn kk-btn--secondary kk-btn--block mt-3" onClick={chooseFiles} data-testid="choose-files">
            {files().length ? `${files().length} файл сонгосон` : "Илгээх файл сонгох…"}
          </button>
          <ul class="mt-1 text-xs text-ink-700" data-testid="chosen-files">
            <For each={files()}>{(f) => <li class="break-all">• {baseName(f)}</li>}</For>
          </ul>
        </Show>
        <Show when={offersManualStamp(props.req)}>
          <label class="mt-3 flex items-center gap-2 text-xs font-semibold text-ink-700">
            <input type="checkbox" checked={manual()} onChange={(e) => setManual(e.currentTarget.checked)} data-testid="manual-stamp" />
            Тамгыг өөрөө байрлуулах
          </label>
        </Show>
      </div>
      <div class="shrink-0 border-t border-line bg-surface px-4 pt-3 pb-3 shadow-card" data-testid="answer-bar">
        <TokenCertPicker withCert={needsCert(props.req)} idPrefix="popup" onChange={setChoice} wantSerial={props.details?.certificate_serial} compact />
        <PinField id="popup-pin" label="Токены ПИН" value={pin()} onInput={setPin} error={pinWrong()} autofocus />
        <Notice outcome={outcome()} testid="approve-outcome" />
        <div class="mt-3 flex gap-2">
          <button type="button" class="kk-btn kk-btn--secondary flex-1" onClick={props.onReject} data-testid="reject">
            Татгалзах
          </button>
          <button type="submit" class="kk-btn kk-btn--primary flex-1" disabled={!ready() || busy()} data-testid="approve">
            <Show when={busy()}><Spinner /></Show>Зөвшөөрөх
          </button>
        </div>
      </div>
    </form>
  );
}

function BulkPlacement(props: { ready: BulkReady; req: WsRequestInfo; onCancel: () => void; onDone: () => void }) {
  const [index, setIndex] = createSignal(0);
  const [page, setPage] = createSignal("first");
  const [placement, setPlacement] = createSignal<Placement>();
  const [outcome, setOutcome] = createSignal<Outcome>();
  const stamp = () => props.ready.stamp ?? props.req.stamp;
  // The request's box (fractions of the page), else a default one.
  const box = () =>
    props.req.sign_box_w && props.req.sign_box_h ? { w: props.req.sign_box_w, h: props.req.sign_box_h } : { w: 0.22, h: 0.1 };

  async function submit(e: Event) {
    e.preventDefault();
    const args: CommandArgs<"submit_bulk_placement"> = { id: props.req.id, placement: { ...placement()!, page: page() } };
    if (stamp()) args.stampB64 = stripDataUrl(stamp()!);
    try {
      await invoke("submit_bulk_placement", args);
      props.onDone();
    } catch (reason) {
      setOutcome(errorMessage(errorText(reason)));
    }
  }

  return (
    <form class="mt-3" onSubmit={submit} onKeyDown={enterSubmits} data-testid="bulk-placement">
      <Card>
        <h2 class="text-sm font-bold text-ink-900">Тамга байрлуулах</h2>
        <p class="mt-1 text-xs text-ink-500">Хуудсан дээр дарж тамганы байрлалыг сонгоно. Бүх файлд ижил байрлана.</p>
        <Select label="Файл" id="bulk-file" onChange={(e) => setIndex(Number(e.currentTarget.value))}>
          <For each={props.ready.files}>{(f, i) => <option value={i()}>{f.name}</option>}</For>
        </Select>
        <Select label="Хуудас" id="bulk-page" onChange={(e) => setPage(e.currentTarget.value)}>
          <option value="first">Эхний хуудас</option>
          <option value="last">Сүүлийн хуудас</option>
          <option value="all">Бүх хуудас</option>
        </Select>
        <Show when={props.ready.files[index()]}>
          {(f) => <StampPlacer path={f().path} stamp={stamp()} box={box()} page={page() === "all" ? "first" : page()} onPlace={setPlacement} />}
        </Show>
        <Notice outcome={outcome()} testid="bulk-outcome" />
      </Card>
      <div class="sticky -bottom-4 -mx-4 mt-3 flex gap-2 bg-surface-2/95 px-4 pt-2 pb-4">
        <button type="button" class="kk-btn kk-btn--secondary flex-1" onClick={props.onCancel} data-testid="bulk-cancel">Болих</button>
        <button type="submit" class="kk-btn kk-btn--primary flex-1" disabled={!placement()} data-testid="bulk-submit">Байрлуулах</button>
      </div>
    </form>
  );
}

const RESULT_TONES = { success: "text-success", neutral: "text-ink-900", danger: "text-danger" } as const;

function Progress(props: { req: WsRequestInfo; rows: readonly UploadProgress[]; padesReady: boolean; savedDir?: string; result?: WsResult }) {
  return (
    <Card testid="progress">
      <Show
        when={props.result}
        fallback={
          <p class="flex items-center gap-2 text-sm font-semibold text-ink-700" data-testid="running">
            <Spinner />
            {props.padesReady ? "Баримтын өгөгдлийг хүлээж байна…" : "Гүйцэтгэж байна…"}
          </p>
        }
      >
        {(r) => {
          const said = () => resultText(props.req, r());
          return (
            <div data-testid="result" data-ok={r().ok} data-tone={said().tone}>
              <p class={`text-sm font-bold ${RESULT_TONES[said().tone]}`}>{said().title}</p>
              <p class="mt-1 text-xs break-words text-ink-700" data-testid="result-detail">{said().text}</p>
            </div>
          );
        }}
      </Show>
      <ul class="mt-3 space-y-2">
        <For each={props.rows}>
          {(row) => (
            <li data-testid="progress-row" class="text-xs text-ink-700">
              <div class="flex justify-between gap-2">
                <span class="truncate">{row.index + 1}/{row.total} · {row.name}</span>
                <span class="shrink-0" classList={{ "text-danger": row.phase === "error" }}>{phaseText(row.phase)} {row.percent}%</span>
              </div>
              <div class="mt-1 h-1.5 overflow-hidden rounded-full bg-surface-3" role="progressbar" aria-valuenow={row.percent}>
                <div class="h-full rounded-full" classList={{ "bg-cyan-500": row.phase !== "error", "bg-danger": row.phase === "error" }} style={{ width: `${Math.min(100, Math.max(0, row.percent))}%` }} />
              </div>
            </li>
          )}
        </For>
      </ul>
      <Show when={props.savedDir}>
        {(dir) => (
          <button type="button" class="kk-btn kk-btn--ghost kk-btn--block mt-3 overflow-hidden text-xs" onClick={() => void revealInFolder(dir()).catch(() => {})} data-testid="saved-dir">
            <span class="truncate">Хадгалсан хавтас: {dir()}</span>
          </button>
        )}
      </Show>
      <Show when={props.result}>
        <button type="button" class="kk-btn kk-btn--primary kk-btn--block mt-3" onClick={() => void hideWindow().catch(() => {})} data-testid="close">
          Хаах
        </button>
      </Show>
    </Card>
  );
}
