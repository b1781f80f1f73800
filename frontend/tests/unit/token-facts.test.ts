import { afterEach, describe, expect, it, vi } from "vitest";
import type { TokenInfo } from "../../src/model/types";
import { isUnset, tokenFacts } from "../../src/ui/token-facts";

const token = (serial: string): TokenInfo => ({ slot_id: 1, label: "A", manufacturer: "M", model: "X", serial, driver_path: "/d.so" });

/** The shell's bridge answering get_token_facts from `answer`, counting the calls per serial. */
function stubFacts(answer: (serial: string, call: number) => unknown) {
  const calls: string[] = [];
  vi.stubGlobal("window", {
    __KAVREL__: {
      async invoke(name: string, args: { token: TokenInfo }) {
        expect(name).toBe("get_token_facts");
        calls.push(args.token.serial);
        return answer(args.token.serial, calls.filter((s) => s === args.token.serial).length - 1);
      },
      listen: () => () => {},
    },
  });
  return calls;
}

afterEach(() => void vi.unstubAllGlobals());

describe("token facts", () => {
  it("asks each token once, however many views want its record at once or later", async () => {
    const calls = stubFacts((serial) => ({ initialized: serial !== "blank", min_pin_len: 4, max_pin_len: 8 }));
    const [a, b] = await Promise.all([tokenFacts(token("once-1")), tokenFacts(token("once-1"))]);
    expect(a).toEqual({ initialized: true, min_pin_len: 4, max_pin_len: 8 });
    expect(b).toBe(a);
    expect(await tokenFacts(token("once-1"))).toBe(a);
    expect(isUnset(await tokenFacts(token("blank")))).toBe(true);
    expect(calls).toEqual(["once-1", "blank"]);
  });

  it("asks again after a read that failed, and a token it cannot read is not taken for unset", async () => {
    const calls = stubFacts((_, call) => {
      if (call === 0) throw "Token is busy";
      return { initialized: true, min_pin_len: null, max_pin_len: null };
    });
    const failed = await tokenFacts(token("retry-1"));
    expect(failed).toBeUndefined();
    expect(isUnset(failed)).toBe(false);
    expect(await tokenFacts(token("retry-1"))).toEqual({ initialized: true, min_pin_len: null, max_pin_len: null });
    expect(calls).toEqual(["retry-1", "retry-1"]);
  });
});
