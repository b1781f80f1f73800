// Polling that costs nothing while nobody looks: a window hidden in the tray has a "hidden"
// document (the shell's web view reports it), and a hidden page asks the native side nothing.
// A window left open behind others is shown but has no focus: it asks less often.

/** What a poller needs of the document: whether it is shown, and word when that changes. */
export type Visibility = Pick<Document, "visibilityState" | "addEventListener" | "removeEventListener">;

/** Whether the window has the keyboard focus, with word ("focus"/"blur") when that changes. */
export type Focus = Pick<Window, "addEventListener" | "removeEventListener"> & { hasFocus(): boolean };

/** The window's own focus: the page's `document.hasFocus()` and the window's focus events. */
export function windowFocus(): Focus {
  return {
    hasFocus: () => document.hasFocus(),
    addEventListener: window.addEventListener.bind(window),
    removeEventListener: window.removeEventListener.bind(window),
  };
}

/**
 * Runs `tick` at once and then `ms` after each run ends, while the document is visible. Hidden,
 * it stops; shown again, it runs at once and goes on. Runs never overlap. With `away`, a window
 * shown without the focus (left open behind others) waits `away.ms` between runs instead, and
 * goes back to `ms` as soon as it has the focus again. Returns the stop.
 */
export function pollWhileVisible(
  doc: Visibility,
  tick: () => unknown,
  ms: number,
  away?: { focus: Focus; ms: number },
): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let timerDue = 0;
  let lastEnd = 0;
  let running = false;
  let stopped = false;
  const shown = () => !stopped && doc.visibilityState === "visible";
  const pause = () => (away && !away.focus.hasFocus() ? away.ms : ms);

  function schedule(delay: number) {
    timerDue = Date.now() + delay;
    timer = setTimeout(run, delay);
  }
  function cancel() {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  }
  async function run() {
    timer = undefined;
    if (running || !shown()) return;
    running = true;
    try {
      await tick();
    } catch {
      // A failed run is retried at the next one.
    } finally {
      running = false;
      lastEnd = Date.now();
    }
    if (shown() && timer === undefined) schedule(pause());
  }
  function visibilityChanged() {
    if (shown()) {
      if (timer === undefined) void run();
    } else {
      cancel();
    }
  }
  // Focus back: the long wait is cut to what is left of the short one.
  function focused() {
    if (timer === undefined) return;
    const due = Math.max(0, lastEnd + ms - Date.now());
    if (due < timerDue - Date.now()) {
      cancel();
      schedule(due);
    }
  }

  doc.addEventListener("visibilitychange", visibilityChanged);
  away?.focus.addEventListener("focus", focused);
  void run();
  return () => {
    stopped = true;
    doc.removeEventListener("visibilitychange", visibilityChanged);
    away?.focus.removeEventListener("focus", focused);
    cancel();
  };
}

/** Equality of two JSON answers, for signals that should not fire when a poll brings the same. */
export function sameJson(a: unknown, b: unknown): boolean {
  return a === b || JSON.stringify(a) === JSON.stringify(b);
}
