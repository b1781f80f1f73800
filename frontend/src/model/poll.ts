// Polling that costs nothing while nobody looks: a window hidden in the tray has a "hidden"
// document (the shell's web view reports it), and a hidden page asks the native side nothing.

/** What a poller needs of the document: whether it is shown, and word when that changes. */
export type Visibility = Pick<Document, "visibilityState" | "addEventListener" | "removeEventListener">;

/**
 * Runs `tick` at once and then `ms` after each run ends, while the document is visible. Hidden,
 * it stops; shown again, it runs at once and goes on. Runs never overlap. Returns the stop.
 */
export function pollWhileVisible(doc: Visibility, tick: () => unknown, ms: number): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let running = false;
  let stopped = false;
  const shown = () => !stopped && doc.visibilityState === "visible";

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
    }
    if (shown() && timer === undefined) timer = setTimeout(run, ms);
  }
  function changed() {
    if (shown()) {
      if (timer === undefined) void run();
    } else if (timer !== undefined) {
      clearTimeout(timer);
      timer = undefined;
    }
  }

  doc.addEventListener("visibilitychange", changed);
  void run();
  return () => {
    stopped = true;
    doc.removeEventListener("visibilitychange", changed);
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };
}

/** Equality of two JSON answers, for signals that should not fire when a poll brings the same. */
export function sameJson(a: unknown, b: unknown): boolean {
  return a === b || JSON.stringify(a) === JSON.stringify(b);
}
