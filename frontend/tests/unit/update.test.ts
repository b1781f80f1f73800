import { describe, expect, it } from "vitest";
import { createRoot } from "solid-js";
import { createBridge, type NativeBridge, type NativeEvent } from "../../src/platform/bridge";
import { NATIVE_TEXTS } from "../../src/model/texts";
import { createUpdater, downloaded, megabytes, releaseDay, updateRefusal, type UpdateStep } from "../../src/model/update";
import type { UpdateInfo } from "../../src/model/types";

const RELEASE: UpdateInfo = { version: "3.1.0", currentVersion: "3.0.5", date: "2026-12-01T00:00:00Z", body: "Засварууд" };

describe("updater refusals", () => {
  // The updater's texts as the native side words them, each with the key it must be read as.
  const cases: [string, UpdateStep, string, RegExp][] = [
    ["bad signature", "download", "signature check: the update's signature does not verify", /гарын үсэг баталгаажсангүй/],
    ["another key", "download", "signature check: the update was signed with another key", /гарын үсэг баталгаажсангүй/],
    ["malformed signature", "download", "invalid signature: not a minisign signature", /гарын үсэг баталгаажсангүй/],
    ["older or other release", "download", "signature check: the signed package is not the offered release", /хуучин эсвэл өөр хувилбар/],
    ["network at check", "check", "update check failed: http: Couldn't connect to server", /серверт холбогдож чадсангүй/],
    ["server status at check", "check", "update check failed: HTTP 500", /серверт холбогдож чадсангүй/],
    ["network at download", "download", "download failed: http: Timeout was reached", /татаж дуусгаж чадсангүй/],
    ["no address", "check", "no updater endpoint is configured", /хаяг тохируулаагүй/],
    ["http address", "check", "The configured updater endpoint must use a secure protocol like `https`.", /тохиргоо буруу/],
    ["bad key", "download", "invalid update public key: not a minisign public key", /тохиргоо буруу/],
    ["program file", "install", "install: create /opt/kavrelkey: Permission denied", /суулгаж чадсангүй/],
    ["unlisted text at check", "check", "the `url` field was not set on the updater response", /Шинэчлэл шалгаж чадсангүй/],
    ["unlisted text at restart", "restart", "restart: cannot find the program", /дахин эхлүүлж чадсангүй/],
    // A token text that happens to be a listed beginning is not an updater refusal.
    ["token text during a download", "download", "Function::Login: PKCS11 error", /татаж чадсангүй/],
  ];
  it.each(cases)("%s", (_name, step, text, expected) => {
    const refusal = updateRefusal(step, text);
    expect(refusal.text).toMatch(expected);
    expect(refusal.text).toMatch(/[.]$/);
    expect(refusal.detail).toBe(text);
  });

  it("explains every updater text of the native list", () => {
    const keys = NATIVE_TEXTS.filter((t) => t.key.startsWith("update_"));
    expect(keys.length).toBeGreaterThan(0);
    for (const t of keys) {
      const text = t.match === "exact" ? t.text : `${t.text}detail`;
      expect(updateRefusal("check", text).text, t.key).not.toMatch(/^Шинэчлэл шалгаж чадсангүй/);
    }
  });

  it("words sizes and dates", () => {
    expect(megabytes(3.5 * 1024 * 1024)).toBe("3.5 МБ");
    expect(downloaded(3.2 * 1024 * 1024, 10 * 1024 * 1024)).toBe("3.2 / 10.0 МБ (32%)");
    expect(downloaded(3.2 * 1024 * 1024, null)).toBe("3.2 МБ");
    expect(releaseDay("2026-12-01T00:00:00Z")).toBe("2026-12-01");
    expect(releaseDay("Dec 1")).toBe("Dec 1");
    expect(releaseDay(null)).toBeNull();
  });
});

// A native stand-in: answers by name (a function of the call's index), and emits events.
function nativeDouble(answers: Record<string, (i: number) => unknown>) {
  const calls: string[] = [];
  const handlers = new Map<string, (m: NativeEvent) => void>();
  const native: NativeBridge = {
    async invoke(name) {
      const i = calls.filter((c) => c === name).length;
      calls.push(name);
      if (!(name in answers)) throw `Command ${name} not found`;
      return answers[name](i);
    },
    listen(event, handler) {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    },
  };
  return { calls, bridge: createBridge(() => native), emit: (event: string, payload: unknown) => handlers.get(event)?.({ event, payload }) };
}

const inRoot = <T>(run: () => T) => createRoot(() => run());

describe("update flow", () => {
  it("offers, downloads with progress, installs, then restarts", async () => {
    let release!: () => void;
    const downloaded = new Promise<void>((resolve) => (release = resolve));
    const d = nativeDouble({
      "plugin:updater|check": () => RELEASE,
      "plugin:updater|download": () => downloaded.then(() => null),
      "plugin:updater|install": () => null,
      "plugin:process|restart": () => null,
    });
    const u = inRoot(() => createUpdater(d.bridge));
    await u.check();
    expect(u.state()).toEqual({ phase: "offered", info: RELEASE });
    const installing = u.install();
    expect(u.state()).toMatchObject({ phase: "downloading", received: 0, total: null });
    d.emit("update-progress", { received: 2048, total: 8192 });
    d.emit("update-progress", { received: 1024, total: 8192 }); // late and smaller: ignored
    expect(u.state()).toMatchObject({ phase: "downloading", received: 2048, total: 8192 });
    release();
    await installing;
    expect(u.state()).toEqual({ phase: "installed", info: RELEASE });
    await u.restart();
    expect(d.calls).toEqual(["plugin:updater|check", "plugin:updater|download", "plugin:updater|install", "plugin:process|restart"]);
    u.dispose();
  });

  it("stops at a refused download, installs nothing, and lets the user try again", async () => {
    const d = nativeDouble({
      "plugin:updater|check": () => RELEASE,
      "plugin:updater|download": (i) => {
        if (i === 0) throw "signature check: the update's signature does not verify";
        return null;
      },
      "plugin:updater|install": () => null,
    });
    const u = inRoot(() => createUpdater(d.bridge));
    await u.check();
    await u.install();
    const failed = u.state();
    expect(failed).toMatchObject({ phase: "failed", step: "download", info: RELEASE });
    expect(d.calls).not.toContain("plugin:updater|install");
    await u.install();
    expect(u.state()).toEqual({ phase: "installed", info: RELEASE });
  });

  it("keeps a failed check at start quiet, and tells it when asked", async () => {
    const d = nativeDouble({ "plugin:updater|check": (i) => (i < 2 ? Promise.reject("no updater endpoint is configured") : null) });
    const u = inRoot(() => createUpdater(d.bridge));
    await u.check(true);
    expect(u.state()).toEqual({ phase: "idle" });
    await u.check();
    expect(u.state()).toMatchObject({ phase: "failed", step: "check" });
    await u.check();
    expect(u.state()).toEqual({ phase: "latest" });
  });

  it("keeps the restart offered when it fails", async () => {
    const d = nativeDouble({
      "plugin:updater|check": () => RELEASE,
      "plugin:updater|download": () => null,
      "plugin:updater|install": () => null,
      "plugin:process|restart": (i) => (i === 0 ? Promise.reject("restart: cannot start") : null),
    });
    const u = inRoot(() => createUpdater(d.bridge));
    await u.check();
    await u.install();
    await u.restart();
    expect(u.state()).toMatchObject({ phase: "failed", step: "restart", info: RELEASE });
    await u.restart();
    expect(d.calls.filter((c) => c === "plugin:process|restart")).toHaveLength(2);
  });
});
