// What the pop-up does with the bridge's events: the request on screen, its progress and its end.
import type { BulkReady, UploadProgress, WsRequestInfo, WsResult } from "./types";

/** True when an event carrying `id` belongs to the request on screen; events without one do. */
export function concerns(current: WsRequestInfo | undefined, payload: { id?: unknown } | null | undefined): boolean {
  if (!current || !payload) return false;
  return payload.id === undefined || payload.id === null || payload.id === current.id;
}

/** The progress list with one file's row replaced or added, ordered by index. */
export function withProgress(rows: readonly UploadProgress[], update: UploadProgress): UploadProgress[] {
  const others = rows.filter((r) => r.index !== update.index);
  return [...others, update].sort((a, b) => a.index - b.index);
}

/**
 * A request summary the pop-up can show. Its kind is not checked against `ReqType`: a kind the
 * page has no words for is shown as it comes rather than leave the request without an answer.
 */
export function isWsRequest(payload: unknown): payload is WsRequestInfo {
  const p = payload as WsRequestInfo | null;
  return typeof p === "object" && p !== null && typeof p.id === "string" && typeof p.req_type === "string";
}

export function isWsResult(payload: unknown): payload is WsResult {
  const p = payload as WsResult | null;
  return typeof p === "object" && p !== null && typeof p.ok === "boolean";
}

/** Whether the approval needs a certificate (an enrollment does not). */
export const needsCert = (req: WsRequestInfo) => req.req_type !== "create_cert";
/** Whether the user picks local files to send (an encrypted upload). */
export const needsFiles = (req: WsRequestInfo) => req.req_type === "encrypt_upload";
/** Whether the user may place the stamp on the downloaded files by hand. */
export const offersManualStamp = (req: WsRequestInfo) => req.req_type === "bulk_sign";

export type Stage = "form" | "running" | "placing" | "ended";

/**
 * Everything the pop-up shows of one request. A new "ws-request" replaces the whole of it, and
 * every later change names the request it is for, so nothing of one request reaches another.
 * Each step below answers the state unchanged (the same object) when it does not apply.
 */
export interface RequestState {
  readonly request: WsRequestInfo;
  /** How many requests the pop-up has been shown, this one included. */
  readonly generation: number;
  readonly stage: Stage;
  readonly progress: readonly UploadProgress[];
  readonly savedDir?: string;
  readonly padesReady: boolean;
  readonly bulk?: BulkReady;
  readonly result?: WsResult;
}

type State = RequestState | undefined;

/** `change` applied when `payload` concerns the request shown (see `concerns`). */
function forRequest(state: State, payload: { id?: unknown } | null | undefined, change: (shown: RequestState) => RequestState): State {
  return state && concerns(state.request, payload) ? change(state) : state;
}

export const popup = {
  /** A new request on screen, with nothing of the one before it. */
  show: (state: State, request: WsRequestInfo): RequestState => ({
    request,
    generation: (state?.generation ?? 0) + 1,
    stage: "form",
    progress: [],
    padesReady: false,
  }),

  progress: (state: State, row: UploadProgress): State =>
    forRequest(state, row, (s) => ({ ...s, progress: withProgress(s.progress, row) })),

  savedDir: (state: State, saved: { id: string; path: string }): State =>
    forRequest(state, saved, (s) => ({ ...s, savedDir: saved.path })),

  padesReady: (state: State, ready: { id: string }): State =>
    forRequest(state, ready, (s) => ({ ...s, padesReady: true })),

  /** The downloaded files of a batch to place the stamp on. */
  bulkReady: (state: State, ready: BulkReady): State =>
    ready && Array.isArray(ready.files) ? forRequest(state, ready, (s) => ({ ...s, bulk: ready, stage: "placing" })) : state,

  result: (state: State, result: unknown): State =>
    isWsResult(result) ? forRequest(state, result, (s) => ({ ...s, result, stage: "ended" })) : state,

  /** The pop-up's own answer was taken: request `id` moves on, but only from the step that sent it. */
  answered: (state: State, id: string, from: Stage): State =>
    forRequest(state, { id }, (s) => (s.stage === from ? { ...s, stage: "running" } : s)),

  /** The user refused request `id` while its form was open; the bridge sends no result for it. */
  refused: (state: State, id: string): State =>
    forRequest(state, { id }, (s) => (s.stage === "form" ? { ...s, result: { id, ok: false, detail: "user_cancelled" }, stage: "ended" } : s)),
};
