// The command and event maps hold at compile time. `npm test` type-checks this file before
// Vitest runs it, and each `@ts-expect-error` below fails that check when its line compiles:
// a misspelt name or a wrong argument shape never reaches the native side unnoticed. The map's
// application commands are held to the names the native side registers.
import { describe, expect, expectTypeOf, it } from "vitest";
import { createBridge } from "../../src/platform/bridge";
import type { CommandName } from "../../src/platform/contract";
import type { CertInfo, PinStatus, ReqType, TokenInfo, WsRequestInfo, WsResult } from "../../src/model/types";
// The native side's command table, as its own test writes it.
import nativeCommands from "./native-commands.json";

const bridge = createBridge(() => undefined);
const token: TokenInfo = { slot_id: 1, label: "A", manufacturer: "M", model: "X", serial: "0001", driver_path: "/d.so" };
const cert = { slot_id: 1, label: "A" } as CertInfo;

// The map's application commands (the rest are shell services), each once: `satisfies` refuses
// a name the map lacks and one it does not have.
const APP_COMMANDS = {
  list_tokens: true,
  get_certificates: true,
  get_available_drivers: true,
  token_health: true,
  get_card_present: true,
  get_token_facts: true,
  get_signature_signer: true,
  get_enrollment_setup: true,
  sign_file: true,
  finalize_signed_file: true,
  check_revocation: true,
  verify_file: true,
  create_certificate: true,
  change_pin: true,
  change_so_pin: true,
  unblock_pin: true,
  save_stamp: true,
  get_stamp: true,
  clear_stamp: true,
  preview_image: true,
  read_pdf_b64: true,
  open_external_url: true,
  open_cert_viewer: true,
  get_fonts: true,
  approve_ws_request: true,
  reject_ws_request: true,
  get_ws_request_details: true,
  submit_bulk_placement: true,
  cancel_bulk_placement: true,
  get_announcements: true,
  set_announcement_unread: true,
} satisfies Record<Exclude<CommandName, `plugin:${string}`>, true>;

// Never called: only compiled.
export async function misuses() {
  // @ts-expect-error a misspelt command
  await bridge.invoke("list_token");
  // @ts-expect-error a misspelt shell service
  await bridge.invoke("plugin:window|hidden");
  // @ts-expect-error an argument key the command does not read
  await bridge.invoke("read_pdf_b64", { pdfPath: "/a.pdf" });
  // @ts-expect-error the snake_case key where the command reads camelCase
  await bridge.invoke("finalize_signed_file", { temp_path: "/tmp/a", destPath: "/a" });
  // @ts-expect-error a required argument left out
  await bridge.invoke("get_certificates");
  // @ts-expect-error an argument of the wrong type
  await bridge.invoke("set_announcement_unread", { count: "3" });
  // @ts-expect-error arguments to a command that takes none
  await bridge.invoke("list_tokens", { token });
  // @ts-expect-error a pop-up answer that does not name its request
  await bridge.invoke("approve_ws_request", { token, cert, pin: "1234" });
  // @ts-expect-error an answer read as another command's
  const misread: CertInfo = await bridge.invoke("list_tokens");
  // @ts-expect-error an answer type chosen by the caller
  await bridge.invoke<TokenInfo[]>("list_tokens");
  // @ts-expect-error a misspelt event
  bridge.listen("ws-requests", () => {});
  // @ts-expect-error a payload key the event does not carry
  bridge.listen("ws-result", (result) => result.success);
  // @ts-expect-error a request kind the bridge never sends
  const kind: ReqType = "encryptupload";
  return [misread, kind];
}

describe("the command and event maps", () => {
  it("name exactly the application commands the native side registers", () => {
    expect(Object.keys(APP_COMMANDS).sort()).toEqual([...nativeCommands].sort());
  });

  it("give each command its answer and each event its payload", () => {
    expectTypeOf(bridge.invoke<"list_tokens">).returns.resolves.toEqualTypeOf<TokenInfo[]>();
    expectTypeOf(bridge.invoke<"change_so_pin">).returns.resolves.toEqualTypeOf<PinStatus>();
    expectTypeOf(bridge.invoke<"get_stamp">).returns.resolves.toEqualTypeOf<string | null>();
    expectTypeOf(bridge.invoke).toBeCallableWith("unblock_pin", { token, puk: "12345678", newPin: "1234" });
    expectTypeOf(bridge.invoke).toBeCallableWith("approve_ws_request", { id: "7", token, pin: "1234" });
    expectTypeOf(bridge.invoke).toBeCallableWith("plugin:dialog|open", { title: "PDF", multiple: true });
    expectTypeOf(bridge.listen<"ws-request">).parameter(1).parameter(0).toEqualTypeOf<WsRequestInfo>();
    expectTypeOf(bridge.listen<"ws-result">).parameter(1).parameter(0).toEqualTypeOf<WsResult>();
    expectTypeOf(bridge.listen<"certs-changed">).parameter(1).parameter(0).toEqualTypeOf<CertInfo>();
  });
});
