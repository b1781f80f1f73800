// What the pop-up does with the bridge's events: the request on screen, its progress and its end.
import type { UploadProgress, WsRequestInfo, WsResult } from "./types";

/** True when an event carrying `id` belongs to the request on screen; events without one do. */
export function concerns(current: WsRequestInfo | undefined, payload: { id?: unknown } | null | undefined): boolean {
  if (!current || !payload) return false;
  return payload.id === undefined || payload.id === null || payload.id === current.id;
}

/** The progress list with one file's row replaced or added, ordered by index. */
export function withProgress(rows: UploadProgress[], update: UploadProgress): UploadProgress[] {
  const others = rows.filter((r) => r.index !== update.index);
  return [...others, update].sort((a, b) => a.index - b.index);
}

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
