import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { pollWhileVisible, type Focus } from "../../src/model/poll";

/** A document whose visibility the test sets, as WebKit does when the window hides or shows. */
class FakeDocument extends EventTarget {
  visibilityState: DocumentVisibilityState = "visible";
  set(state: DocumentVisibilityState) {
    this.visibilityState = state;
    this.dispatchEvent(new Event("visibilitychange"));
  }
}

/** A window whose focus the test gives and takes, as the window manager does. */
class FakeFocus extends EventTarget implements Focus {
  focused = false;
  hasFocus() {
    return this.focused;
  }
  set(focused: boolean) {
    this.focused = focused;
    this.dispatchEvent(new Event(focused ? "focus" : "blur"));
  }
}

describe("polling while the window is shown", () => {
  let doc: FakeDocument;
  let calls: number;
  const tick = () => {
    calls += 1;
  };

  beforeEach(() => {
    vi.useFakeTimers();
    doc = new FakeDocument();
    calls = 0;
  });
  afterEach(() => vi.useRealTimers());

  it("runs at once, then every period while visible", async () => {
    pollWhileVisible(doc, tick, 5000);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toBe(1);
    await vi.advanceTimersByTimeAsync(15000);
    expect(calls).toBe(4);
  });

  it("asks nothing while hidden, and at once when shown again", async () => {
    pollWhileVisible(doc, tick, 5000);
    await vi.advanceTimersByTimeAsync(0);
    doc.set("hidden");
    await vi.advanceTimersByTimeAsync(600_000);
    expect(calls).toBe(1);
    expect(vi.getTimerCount()).toBe(0);

    doc.set("visible");
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toBe(2);
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls).toBe(3);
  });

  it("starts hidden without asking, and flapping visibility never doubles the timer", async () => {
    doc.visibilityState = "hidden";
    pollWhileVisible(doc, tick, 5000);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(calls).toBe(0);

    for (let i = 0; i < 3; i++) {
      doc.set("visible");
      doc.set("hidden");
      doc.set("visible");
    }
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls).toBe(2);
    expect(vi.getTimerCount()).toBe(1);
  });

  it("never overlaps a slow run, and goes on after a failed one", async () => {
    let release: () => void = () => {};
    let started = 0;
    const slow = () => {
      started += 1;
      if (started === 2) throw new Error("driver failed");
      return new Promise<void>((resolve) => (release = resolve));
    };
    pollWhileVisible(doc, slow, 1000);
    await vi.advanceTimersByTimeAsync(10_000);
    doc.set("hidden");
    doc.set("visible");
    expect(started).toBe(1);

    release();
    await vi.advanceTimersByTimeAsync(1000);  // the second run fails
    await vi.advanceTimersByTimeAsync(1000);  // the third starts all the same
    expect(started).toBe(3);
  });

  it("stops for good", async () => {
    const stop = pollWhileVisible(doc, tick, 5000);
    await vi.advanceTimersByTimeAsync(0);
    stop();
    doc.set("hidden");
    doc.set("visible");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls).toBe(1);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("waits longer without the focus, and catches up when the focus comes back", async () => {
    const focus = new FakeFocus();
    pollWhileVisible(doc, tick, 5000, { focus, ms: 30_000 });
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(29_000);
    expect(calls).toBe(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toBe(2);

    // Back 2 s after a run: the next one comes when 5 s have passed since it, not 30.
    await vi.advanceTimersByTimeAsync(2000);
    focus.set(true);
    await vi.advanceTimersByTimeAsync(2999);
    expect(calls).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toBe(3);

    // Focus that flaps brings no extra run and no second timer.
    for (let i = 0; i < 3; i++) {
      focus.set(false);
      focus.set(true);
    }
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls).toBe(4);
    expect(vi.getTimerCount()).toBe(1);
  });
});
