import { describe, expect, it, vi } from "vitest";
import { CommandError, NO_BRIDGE, createBridge, errorText, type NativeBridge, type NativeEvent } from "../../src/platform/bridge";
import type { TokenInfo } from "../../src/model/types";

const TOKEN: TokenInfo = { slot_id: 1, label: "A", manufacturer: "M", model: "X", serial: "0001", driver_path: "/d.so" };

/** An in-memory stand-in for the shell's side: answers commands from a table, emits events. */
function fakeNative(answers: Record<string, (args: Record<string, unknown>) => unknown>, asyncUnlisten = false) {
  const handlers = new Map<string, Set<(message: NativeEvent) => void>>();
  const calls: [string, Record<string, unknown>][] = [];
  const native: NativeBridge = {
    async invoke(name, args) {
      calls.push([name, args]);
      const answer = answers[name];
      if (!answer) throw `Command ${name} not found`;
      return answer(args);
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      const unlisten = () => void handlers.get(event)!.delete(handler);
      return asyncUnlisten ? Promise.resolve(unlisten) : unlisten;
    },
  };
  const emit = (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h({ event, payload }));
  const count = (event: string) => handlers.get(event)?.size ?? 0;
  return { native, calls, emit, count };
}

describe("invoke", () => {
  it("passes the name and arguments and resolves with the answer", async () => {
    const host = fakeNative({ "plugin:app|version": () => "3.0.5", change_pin: (a) => (a.newPin ? "success" : null) });
    const bridge = createBridge(() => host.native);
    await expect(bridge.invoke("plugin:app|version")).resolves.toBe("3.0.5");
    await expect(bridge.invoke("change_pin", { token: TOKEN, oldPin: "1", newPin: "2" })).resolves.toBe("success");
    expect(host.calls).toEqual([
      ["plugin:app|version", {}],
      ["change_pin", { token: TOKEN, oldPin: "1", newPin: "2" }],
    ]);
  });

  const failures: [string, () => unknown, string][] = [
    ["a text", () => { throw "Command plugin:window|set_title not allowed by ACL"; }, "Command plugin:window|set_title not allowed by ACL"],
    ["an Error", () => { throw new Error("parse pdf: bad xref"); }, "parse pdf: bad xref"],
    ["an object with a message", () => { throw { message: "thread error" }; }, "thread error"],
    ["an object with an error", () => { throw { error: "wrong_pin" }; }, "wrong_pin"],
  ];
  it.each(failures)("rejects with the native text when the native side rejects with %s", async (_kind, fail, text) => {
    const bridge = createBridge(() => fakeNative({ get_fonts: fail }).native);
    const error = (await bridge.invoke("get_fonts").then(() => null, (e) => e)) as CommandError;
    expect(error).toBeInstanceOf(CommandError);
    expect(error.message).toBe(text);
    expect(error.command).toBe("get_fonts");
    expect(errorText(error)).toBe(text);
  });

  it("rejects without a native side, and finds one injected later", async () => {
    let native: NativeBridge | undefined;
    const bridge = createBridge(() => native);
    await expect(bridge.invoke("list_tokens")).rejects.toThrow(NO_BRIDGE);
    native = fakeNative({ list_tokens: () => [] }).native;
    await expect(bridge.invoke("list_tokens")).resolves.toEqual([]);
  });
});

describe("listen", () => {
  it.each([false, true])("delivers payloads until unlistened (native unlisten async: %s)", async (asyncUnlisten) => {
    const host = fakeNative({}, asyncUnlisten);
    const bridge = createBridge(() => host.native);
    const seen: unknown[] = [];
    const stop = bridge.listen("announcement", (p) => seen.push(p));
    await Promise.resolve();
    host.emit("announcement", []);
    host.emit("certs-changed", { slot_id: 1 });
    host.emit("announcement", [{ id: "a", title: "t" }]);
    stop();
    await Promise.resolve();
    host.emit("announcement", ["late"]);
    expect(seen).toEqual([[], [{ id: "a", title: "t" }]]);
    expect(host.count("announcement")).toBe(0);
  });

  it("unlistening before an async subscription settles still unsubscribes", async () => {
    const host = fakeNative({}, true);
    const bridge = createBridge(() => host.native);
    const handler = vi.fn();
    bridge.listen("ws-result", handler)();
    await new Promise((r) => setTimeout(r, 0));
    host.emit("ws-result", { ok: true, detail: "" });
    expect(handler).not.toHaveBeenCalled();
    expect(host.count("ws-result")).toBe(0);
  });

  it("keeps delivering to other listeners when one handler throws", () => {
    const host = fakeNative({});
    const bridge = createBridge(() => host.native);
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const good = vi.fn();
    bridge.listen("ws-request", () => { throw new Error("boom"); });
    bridge.listen("ws-request", good);
    host.emit("ws-request", { req_type: "sign" });
    expect(good).toHaveBeenCalledWith({ req_type: "sign" });
    expect(error).toHaveBeenCalled();
    error.mockRestore();
  });

  it("is a no-op without a native side", () => {
    expect(() => createBridge(() => undefined).listen("announcement", () => {})()).not.toThrow();
  });
});
