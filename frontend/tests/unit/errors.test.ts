// Every failure the native side can answer reaches the user as a Mongolian sentence on what
// happened and what to do, with the native text kept as its detail. The table is the native
// side's own list (native-texts.json, which a native test holds equal to it).
import { describe, expect, it } from "vitest";
import {
  errorMessage,
  EXPLANATIONS,
  NATIVE_TEXTS,
  nativeText,
  pinLengthFits,
  pinLengthRule,
  warningMessage,
  enrollmentGaps,
  type NativeText,
} from "../../src/model/texts";

import { boxHeight, bytesToBase64 } from "../../src/model/cert";

const CYRILLIC = /[\u0400-\u04ff]/;

/** A text as the native side would answer it for one entry of its list. */
function sample(entry: NativeText): string {
  switch (entry.match) {
    case "exact":
      return entry.text;
    case "prefix":
      return `${entry.text}some detail`;
    case "suffix":
      return entry.text.startsWith(" (os error")
        ? `Хадгалах боломжгүй: Some system message${entry.text}`
        : `Function::Login: PKCS11 error: ${entry.text}`;
    case "within":
      return `EJBCA request: ${entry.text}Couldn't connect to server`;
  }
}

describe("the native error list", () => {
  it("has an explanation for every entry and none for a key it lacks", () => {
    const keys = NATIVE_TEXTS.map((t) => t.key);
    expect(keys.filter((key) => !EXPLANATIONS[key])).toEqual([]);
    expect(Object.keys(EXPLANATIONS).filter((key) => !keys.includes(key))).toEqual([]);
  });

  it.each(NATIVE_TEXTS.map((entry) => [entry.key, entry] as const))("%s is told in Mongolian", (key, entry) => {
    const text = sample(entry);
    expect(nativeText(text)?.key).toBe(key);
    const shown = errorMessage(text);
    expect(shown.text).toBe(EXPLANATIONS[key].text);
    expect(shown.text).toMatch(CYRILLIC);
    // A bare code is no help to read; a native sentence stays as the detail line.
    expect(shown.detail).toBe(entry.match === "exact" ? undefined : text);
  });
});

describe("failures users met", () => {
  // Each with the class it belongs to and a word of what to do that its sentence must carry.
  it.each([
    ["Function::OpenSession: PKCS11 error: The Cryptoki library and/or slot does not recognize the token in the slot", "token_not_recognized", /залга/],
    ["Function::SetPIN: PKCS11 error: The specified PIN is too long or too short", "pin_len_range", /урт/],
    ["Function::Login: PKCS11 error: The specified PIN is incorrect", "pin_incorrect", /дахин/],
    ["Function::Login: PKCS11 error: The specified PIN is locked and cannot be used", "pin_locked_driver", /PUK/],
    ["Function::Sign: PKCS11 error: Some horrible, unrecoverable error has occurred", "driver_call_failed", /дахин/],
    ["no application is set to open application/pkix-cert files", "no_application", /суулга/],
    ["client cert: the installation names no PKCS#12 bundle", "client_cert", /администратор/],
    ["Signature invalid: error:02000068:rsa routines::bad signature", "signature_invalid", /\.p7s/],
    ["Cannot parse .p7s: Expected tag 0x30 got 0x25", "cannot_parse_signature", /\.p7s файлыг сонгоно/],
    ["Cannot read .p7s: No such file or directory", "cannot_read_signature", /сонгоно/],
    ["No such file or directory (os error 2)", "file_not_found", /сонгоно/],
    ["Хадгалах боломжгүй: Permission denied (os error 13)", "permission_denied", /Өөр газар/],
    ["EJBCA request: http: Couldn't connect to server", "http_failed", /Интернэт/],
    ["Error loading PKCS#11 library (/opt/x.so: cannot open shared object file)", "driver_load_failed", /суулга/],
    ["stamp failed (non-fatal): Unsupported PNG colour type", "stamp_failed", /дахин/],
    ["Token 'Демо токен' not found", "token_not_found", /залгаад/],
  ])("%s", (text, key, advice) => {
    expect(nativeText(text)?.key).toBe(key);
    const shown = errorMessage(text);
    expect(shown.text).toMatch(advice);
    expect(shown.detail).toBe(text);
  });

  it("shows the native side's Mongolian sentences as they come", () => {
    const text = "Гэрчилгээний хүчинтэйг шалгах боломжгүй (OCSP/CRL холбогдсонгүй)";
    expect(errorMessage(text)).toEqual({ tone: "danger", text });
  });

  it.each(["enrollment failed: std::bad_alloc", "bad EJBCA response: [json.exception] — Демо"])(
    "never leaves a foreign text alone, even one quoting Cyrillic: %s",
    (text) => {
      const shown = errorMessage(text);
      expect(shown.text).toMatch(/^Үйлдэл амжилтгүй/);
      expect(shown.detail).toBe(text);
    },
  );

  it("shows a signing warning as a warning", () => {
    expect(warningMessage("stamp failed (non-fatal): bad image").tone).toBe("warn");
    const certified = "Баримт баталгаажсан тул тамга зөвхөн эхний хуудсанд";
    expect(warningMessage(certified)).toEqual({ tone: "warn", text: certified });
  });
});

describe("the PIN length rule", () => {
  it.each([
    [4, 255, "ПИН 4–255 тэмдэгттэй байна."],
    [6, 6, "ПИН 6 тэмдэгттэй байна."],
    [4, null, "ПИН дор хаяж 4 тэмдэгттэй байна."],
    [null, null, undefined],
  ])("min %s, max %s", (min, max, text) => {
    expect(pinLengthRule(min, max)).toBe(text);
  });
  it.each([
    ["123", 4, 8, false],
    ["1234", 4, 8, true],
    ["123456789", 4, 8, false],
    ["ө".repeat(4), 4, 4, true],
    ["1", null, null, true],
  ])("%s within %s..%s: %s", (pin, min, max, fits) => {
    expect(pinLengthFits(pin, min, max)).toBe(fits);
  });
});

describe("enrollment set-up", () => {
  it.each([
    [{ endpoint: true, client_identity: true }, 0],
    [{ endpoint: false, client_identity: true }, 1],
    [{ endpoint: true, client_identity: false }, 1],
    [{ endpoint: false, client_identity: false }, 2],
  ])("%o lacks %i", (setup, count) => {
    const gaps = enrollmentGaps(setup);
    expect(gaps).toHaveLength(count);
    for (const gap of gaps) expect(gap).toMatch(CYRILLIC);
  });
});

describe("stamp image", () => {
  it("encodes bytes as standard padded base64, across chunk boundaries", () => {
    const bytes = Uint8Array.from({ length: 0x8000 * 2 + 5 }, (_, i) => (i * 7) % 256);
    const decoded = atob(bytesToBase64(bytes));
    expect(Uint8Array.from(decoded, (c) => c.charCodeAt(0))).toEqual(bytes);
    expect(bytesToBase64(new Uint8Array([0xfb, 0xff]))).toBe("+/8=");
  });
  it("keeps the image's shape on the page", () => {
    // A square image on an A4 portrait page: the box is shorter as a fraction of the taller page.
    expect(boxHeight(0.22, 1, 842 / 595)).toBeCloseTo((0.22 * 595) / 842, 6);
    // A wide image (2:1) on a square page: half as high as wide.
    expect(boxHeight(0.4, 0.5, 1)).toBeCloseTo(0.2, 6);
  });
});
