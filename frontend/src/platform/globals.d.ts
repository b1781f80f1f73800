// Globals that the native shell puts into every page before the page's own scripts run.
import type { NativeBridge } from "./bridge";

declare global {
  interface Window {
    /** The label of the window this page lives in: "main", "ws-popup" or "port-error". */
    __KAVREL_WINDOW_LABEL__?: unknown;
    /** Only in the "port-error" window: why the local port could not be had. */
    __KAVREL_PORT_ERROR__?: unknown;
    /** The shell's command and event channel. */
    __KAVREL__?: NativeBridge;
  }
}
export {};
