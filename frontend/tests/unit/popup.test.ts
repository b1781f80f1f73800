import { describe, expect, it } from "vitest";
import { codePoint, holdsHidden, markHidden, warningMarks } from "../../src/model/hidden";
import { bytesAsText, decodeBase64, headOf, readData, sizeText } from "../../src/model/request-data";
import { requestKind, resultText, serialsMatch } from "../../src/model/popup-texts";
import type { WsRequestInfo } from "../../src/model/types";

/** The marked form of a text as a string: hidden characters as ⟨U+XXXX⟩. */
const shown = (text: string) => markHidden(text).map((p) => ("mark" in p ? `⟨${p.mark}⟩` : p.text)).join("");

describe("hidden characters", () => {
  it.each([
    ["direction override", "to=\u202e4321\u202c amount=5", "to=⟨U+202E⟩4321⟨U+202C⟩ amount=5", true],
    ["embeddings and marks", "a\u202ab\u202bc\u200ed\u200fe\u061c", "a⟨U+202A⟩b⟨U+202B⟩c⟨U+200E⟩d⟨U+200F⟩e⟨U+061C⟩", true],
    ["isolates", "\u2066x\u2069\u2067y\u2068", "⟨U+2066⟩x⟨U+2069⟩⟨U+2067⟩y⟨U+2068⟩", true],
    ["zero width and BOM", "1\u200b2\u200c3\u200d4\u2060\ufeff", "1⟨U+200B⟩2⟨U+200C⟩3⟨U+200D⟩4⟨U+2060⟩⟨U+FEFF⟩", true],
    ["C0 and C1 controls", "a\u0000b\u001bc\u007fd\u0085e\u009f", "a⟨U+0000⟩b⟨U+001B⟩c⟨U+007F⟩d⟨U+0085⟩e⟨U+009F⟩", true],
    ["soft hyphen and tags", "pay\u00adment\u{e0041}", "pay⟨U+00AD⟩ment⟨U+E0041⟩", true],
    ["line and paragraph separators", "a\u2028b\u2029", "a⟨U+2028⟩b⟨U+2029⟩", true],
    ["a lone surrogate", "x\ud800y", "x⟨U+D800⟩y", true],
    ["line ends and tabs: marked, no warning", "a\tb\nc", "a⟨U+0009⟩b⟨U+000A⟩c", false],
    ["plain Mongolian, emoji and spaces", "Гэрээ №5 — 1 000 ₮ 👍 \u00a0", "Гэрээ №5 — 1 000 ₮ 👍 \u00a0", false],
  ])("%s", (_, text, marked, warns) => {
    expect(shown(text)).toBe(marked);
    expect(holdsHidden(text)).toBe(warns);
  });

  it("keeps every other character, in order", () => {
    const text = "ab\u202ecd\u202c" + "x".repeat(1000);
    const plain = markHidden(text).flatMap((p) => ("text" in p ? [p.text] : []));
    expect(plain.join("")).toBe("abcd" + "x".repeat(1000));
    expect(warningMarks(markHidden(text))).toEqual(["U+202E", "U+202C"]);
  });

  it("names code points the usual way", () => {
    expect([codePoint(0x9), codePoint(0x202e), codePoint(0xe0041)]).toEqual(["U+0009", "U+202E", "U+E0041"]);
  });
});

describe("request data", () => {
  const b64bytes = (bytes: Uint8Array) => btoa(String.fromCharCode(...bytes));
  const b64 = (text: string) => b64bytes(new TextEncoder().encode(text));
  it.each([
    ["raw base64 of a text is shown decoded", "raw", b64("Гэрээ №5"), { form: "text", text: "Гэрээ №5", base64: { bytes: 15 } }],
    ["raw base64 around white space", "raw", ` ${b64("abc")}\n`, { form: "text", text: "abc", base64: { bytes: 3 } }],
    ["raw binary is named with its size", "raw", b64bytes(Uint8Array.of(0, 1, 2, 255, 254)), { form: "binary", bytes: 5 }],
    ["raw text that is no base64 is shown as sent", "raw", "abc", { form: "text", text: "abc" }],
    ["a simple request's base64 of a text is decoded", "simple", b64('{"amount":1000}'), { form: "text", text: '{"amount":1000}', base64: { bytes: 15 } }],
    ["a simple request's word that happens to be base64 stays", "simple", "abcdabcd", { form: "text", text: "abcdabcd" }],
    ["a simple request's plain text stays", "simple", "to=1234 amount=5", { form: "text", text: "to=1234 amount=5" }],
    ["decoded text keeps its direction overrides", "raw", b64("to=\u202e4321"), { form: "text", text: "to=\u202e4321", base64: { bytes: 10 } }],
  ])("%s", (_, kind, data, view) => {
    expect(readData(kind, data)).toEqual(view);
  });

  it.each([
    ["QUJD", "ABC"],
    ["QUI=", "AB"],
    ["QQ==", "A"],
    ["QUJ=", undefined], // stray bits in the last character
    ["QUJD RA==", undefined],
    ["QUJDR", undefined],
    ["QQ", undefined], // padding is required
    ["QUJD-_==", undefined], // URL-safe alphabet
  ])("base64 %j", (text, decoded) => {
    const bytes = decodeBase64(text);
    expect(bytes && String.fromCharCode(...bytes)).toBe(decoded);
  });

  it("takes UTF-8 with tabs and line ends as text, controls or bad sequences as binary", () => {
    expect(bytesAsText(new TextEncoder().encode("a\tb\r\nв"))).toBe("a\tb\r\nв");
    expect(bytesAsText(Uint8Array.of(0x61, 0x00))).toBeUndefined();
    expect(bytesAsText(Uint8Array.of(0xc3, 0x28))).toBeUndefined();
  });

  it("says sizes in bytes, and in KB or MB with the bytes beside", () => {
    expect([sizeText(5), sizeText(1536), sizeText(3 * 1024 * 1024)]).toEqual(["5 байт", "1.5 КБ (1 536 байт)", "3.0 МБ (3 145 728 байт)"]);
  });

  it("cuts a preview at whole characters and says whether it did", () => {
    expect(headOf("👍👍👍", 2)).toEqual({ head: "👍👍", cut: true });
    expect(headOf("ab", 2)).toEqual({ head: "ab", cut: false });
  });
});

describe("pop-up words", () => {
  const req = (fields: Partial<WsRequestInfo>) => ({ req_type: "simple", origin: "https://portal.example.mn", upload_path: null, ...fields }) as WsRequestInfo;

  it("names every kind in Mongolian words, never by its code", () => {
    for (const kind of ["simple", "structured", "encrypt", "raw", "pades", "register", "login", "encrypt_upload", "bulk_sign", "create_cert"]) {
      expect(requestKind(kind).replace("PDF", "")).not.toMatch(/[A-Za-z_]/);
    }
  });

  it.each([
    ["a signature names the page it went to", req({}), { ok: true, detail: "" }, "success", /Гарын үсэг, гэрчилгээг https:\/\/portal\.example\.mn хуудсанд илгээлээ/],
    ["an upload names the upload host and the page", req({ req_type: "encrypt_upload", upload_path: "https://tender.example.mn/up" }), { ok: true, detail: "" }, "success", /tender\.example\.mn руу .*portal\.example\.mn/],
    ["the user's refusal is neutral and says nothing was sent", req({}), { ok: false, detail: "user_cancelled" }, "neutral", /татгалзсан.*юу ч илгээгээгүй/],
    ["a failure explains the native text", req({}), { ok: false, detail: "timeout" }, "danger", /хугацаа/],
  ] as const)("%s", (_, request, result, tone, text) => {
    const said = resultText(request, result);
    expect(said.tone).toBe(tone);
    expect(said.text).toMatch(text);
  });

  it.each([
    ["01 AB-cd", "01ABCD", true],
    ["1a:2b-3c", "1A2B3C", true],
    ["01ABCD", "01ABCE", false],
    ["\u00a001AB\u3000", "01ab", true],
  ])("serial %j is %j: %s", (a, b, same) => {
    expect(serialsMatch(a, b)).toBe(same);
  });
});
