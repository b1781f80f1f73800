// Which of the three windows this page is in, and the data the "port-error" window is given.
//
// The native shell gives the label before any page script runs, as `window.__KAVREL_WINDOW_LABEL__`
// or as the `label` of its bridge object `window.__KAVREL__`. When the page is opened outside the
// shell (a browser during development, the end-to-end tests) the query parameter "window"
// stands in for it.

export type Role = "main" | "ws-popup" | "port-error";
export const ROLES: readonly Role[] = ["main", "ws-popup", "port-error"];

export type PortErrorKind = "in_use" | "reserved";
export interface PortError {
  kind: PortErrorKind;
  port: number;
}

/** The port of the local WebSocket service. */
export const SERVICE_PORT = 59001;

/** The subset of `window` that role selection reads; tests pass plain objects. */
export interface RoleSource {
  __KAVREL_WINDOW_LABEL__?: unknown;
  __KAVREL__?: { label?: unknown };
  __KAVREL_PORT_ERROR__?: unknown;
  location?: { search: string };
}

function isRole(value: unknown): value is Role {
  return typeof value === "string" && (ROLES as readonly string[]).includes(value);
}

/** The window label as the shell gave it, else the "window" query parameter, else null. */
export function windowLabel(source: RoleSource): string | null {
  for (const injected of [source.__KAVREL_WINDOW_LABEL__, source.__KAVREL__?.label]) {
    if (typeof injected === "string" && injected !== "") return injected;
  }
  const fromQuery = new URLSearchParams(source.location?.search ?? "").get("window");
  return fromQuery ? fromQuery : null;
}

/**
 * The role the page plays. A page without a label is the desktop client; one that carries
 * port-error data but no label can only be the port-error window. An unknown label falls back
 * to the desktop client too, so a misnamed window still shows something usable.
 */
export function selectRole(source: RoleSource): Role {
  const label = windowLabel(source);
  if (isRole(label)) return label;
  if (label === null && source.__KAVREL_PORT_ERROR__ !== undefined) return "port-error";
  if (label !== null) console.warn(`unknown window label ${JSON.stringify(label)}; showing "main"`);
  return "main";
}

/**
 * The port-error page data. The native side always sends a known kind and the service port;
 * anything else is read the way start-up classifies failures: every kind but "reserved" means
 * the port is held by another program, and a missing or malformed port is the service port.
 */
export function portError(source: RoleSource): PortError {
  const data = source.__KAVREL_PORT_ERROR__;
  const record = typeof data === "object" && data !== null ? (data as Record<string, unknown>) : {};
  const kind: PortErrorKind = record.kind === "reserved" ? "reserved" : "in_use";
  const port =
    typeof record.port === "number" && Number.isInteger(record.port) && record.port > 0 && record.port < 65536
      ? record.port
      : SERVICE_PORT;
  return { kind, port };
}
