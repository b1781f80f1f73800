// The update flow of the main window: check (at start and on demand), download with progress,
// install, then restart into the new program. Every step goes through the shell's updater; the
// package is installed only once the native side has verified its signature, so a refusal
// arrives as the failing step's error text and is told to the user here.
import { createSignal } from "solid-js";
import { errorText, type Bridge } from "../platform/bridge";
import { EXPLANATIONS, nativeText, type Outcome } from "./texts";
import type { UpdateInfo } from "./types";

export type UpdateStep = "check" | "download" | "install" | "restart";

export type UpdateState =
  | { phase: "idle" }
  | { phase: "checking" }
  | { phase: "latest" }
  | { phase: "offered"; info: UpdateInfo }
  | { phase: "downloading"; info: UpdateInfo; received: number; total: number | null }
  | { phase: "installing"; info: UpdateInfo }
  | { phase: "installed"; info: UpdateInfo }
  | { phase: "restarting"; info: UpdateInfo }
  | { phase: "failed"; step: UpdateStep; refusal: Refusal; info?: UpdateInfo };

/** What the user reads about a failed step: what happened and what to do, the native text as detail. */
export type Refusal = Outcome & { detail: string };

// For texts the native list does not name, by the step that failed.
const BY_STEP: Record<UpdateStep, string> = {
  check: "Шинэчлэл шалгаж чадсангүй. Интернэт холболтоо шалгаад дахин оролдоно уу.",
  download: "Шинэ хувилбарыг татаж чадсангүй, юу ч суулгасангүй. Дахин оролдоно уу.",
  install: "Шинэ хувилбарыг суулгаж чадсангүй. Одоогийн хувилбар хэвээр ажиллана; администратортаа хандана уу.",
  restart: "Програмыг дахин эхлүүлж чадсангүй. Програмыг хаагаад өөрөө дахин нээнэ үү: шинэ хувилбар нээгдэнэ.",
};

export function updateRefusal(step: UpdateStep, text: string): Refusal {
  const known = nativeText(text);
  const explained = known && known.key.startsWith("update_") ? EXPLANATIONS[known.key] : undefined;
  if (explained) return { tone: explained.tone, text: explained.text, detail: text };
  return { tone: "danger", text: BY_STEP[step], detail: text };
}

/** "3.4 МБ" for a count of bytes. */
export function megabytes(bytes: number): string {
  return `${(bytes / (1024 * 1024)).toFixed(1)} МБ`;
}

/** "3.2 / 10.0 МБ (32%)" with a known size, else what has arrived. */
export function downloaded(received: number, total: number | null): string {
  if (!total) return megabytes(received);
  const share = Math.min(100, Math.floor((received / total) * 100));
  return `${(received / (1024 * 1024)).toFixed(1)} / ${megabytes(total)} (${share}%)`;
}

/** The release date's day (YYYY-MM-DD) when the server wrote an ISO date, else the text as given. */
export function releaseDay(date: string | null): string | null {
  if (!date) return null;
  const day = /^(\d{4}-\d{2}-\d{2})/.exec(date.trim());
  return day ? day[1] : date;
}

export interface Updater {
  state: () => UpdateState;
  /** True while a step runs (checking, downloading, installing, restarting): no other may start. */
  busy: () => boolean;
  /** The release the flow is about, from its offer until it is installed or refused. */
  release: () => UpdateInfo | undefined;
  /** Asks the update server. `quiet` (the check at start) leaves a failure unshown: the state stays idle. */
  check(quiet?: boolean): Promise<void>;
  /** Downloads the offered release (its signature verified natively), then installs it. */
  install(): Promise<void>;
  restart(): Promise<void>;
  /** Stops listening to the download's progress. */
  dispose(): void;
}

export function createUpdater(bridge: Pick<Bridge, "invoke" | "listen">): Updater {
  const [state, setState] = createSignal<UpdateState>({ phase: "idle" });
  const busy = () => ["checking", "downloading", "installing", "restarting"].includes(state().phase);
  const release = () => {
    const s = state();
    return "info" in s ? s.info : undefined;
  };
  const unlisten = bridge.listen("update-progress", (payload) => {
    const s = state();
    if (s.phase !== "downloading" || typeof payload?.received !== "number" || payload.received < s.received) return;
    const total = typeof payload.total === "number" && payload.total > 0 ? payload.total : null;
    setState({ ...s, received: payload.received, total });
  });

  async function step<T>(name: UpdateStep, run: () => Promise<T>, info?: UpdateInfo): Promise<T | undefined> {
    try {
      return await run();
    } catch (reason) {
      setState({ phase: "failed", step: name, refusal: updateRefusal(name, errorText(reason)), info });
      return undefined;
    }
  }

  return {
    state,
    busy,
    release,
    async check(quiet = false) {
      if (busy()) return;
      const before = state();
      setState({ phase: "checking" });
      try {
        const found = await bridge.invoke("plugin:updater|check");
        setState(found ? { phase: "offered", info: found } : { phase: "latest" });
      } catch (reason) {
        if (quiet) setState(before);
        else setState({ phase: "failed", step: "check", refusal: updateRefusal("check", errorText(reason)) });
      }
    },
    async install() {
      const info = release();
      if (busy() || !info) return;
      setState({ phase: "downloading", info, received: 0, total: null });
      const downloaded = await step("download", async () => (await bridge.invoke("plugin:updater|download"), true), info);
      if (!downloaded) return;
      setState({ phase: "installing", info });
      const installed = await step("install", async () => (await bridge.invoke("plugin:updater|install"), true), info);
      if (installed) setState({ phase: "installed", info });
    },
    async restart() {
      const s = state();
      if (s.phase !== "installed" && !(s.phase === "failed" && s.step === "restart")) return;
      const info = release()!;
      setState({ phase: "restarting", info });
      await step("restart", () => bridge.invoke("plugin:process|restart"), info);
    },
    dispose: unlisten,
  };
}
