// The data of a web page's request as the user reads it: text as it came, base64 decoded when
// it decodes to text, otherwise named as binary with its size.

export type DataView =
  | { form: "text"; text: string; base64?: { bytes: number } }
  | { form: "binary"; bytes: number };

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

/**
 * Standard base64 (RFC 4648, "=" padding required), read as strictly as the bridge reads a raw
 * request's data: no stray bits in the last character. Undefined for anything else.
 */
export function decodeBase64(text: string): Uint8Array | undefined {
  if (!BASE64.test(text)) return undefined;
  const binary = atob(text);
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  return btoa(binary) === text ? bytes : undefined;
}

/** The bytes as text when they are UTF-8 with no control characters but tabs and line ends. */
export function bytesAsText(bytes: Uint8Array): string | undefined {
  let text: string;
  try {
    text = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch {
    return undefined;
  }
  return /[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f]/.test(text) ? undefined : text;
}

/**
 * How to show `data`. A raw request's data is always base64 (the bridge signs the decoded bytes);
 * other kinds sign the text itself, which is shown decoded only when it is base64 of a text.
 */
export function readData(reqType: string, data: string): DataView {
  const encoded = reqType === "raw" ? data.trim() : data;
  const bytes = encoded.length >= 4 ? decodeBase64(encoded) : undefined;
  if (!bytes) return { form: "text", text: data };
  const text = bytesAsText(bytes);
  if (text !== undefined) return { form: "text", text, base64: { bytes: bytes.length } };
  return reqType === "raw" ? { form: "binary", bytes: bytes.length } : { form: "text", text: data };
}

/** A byte count in the user's words: "512 байт", "1.5 КБ (1 536 байт)". */
export function sizeText(bytes: number): string {
  const exact = `${String(bytes).replace(/\B(?=(\d{3})+$)/g, " ")} байт`;
  if (bytes < 1024) return exact;
  const [value, unit] = bytes < 1024 * 1024 ? [bytes / 1024, "КБ"] : [bytes / (1024 * 1024), "МБ"];
  return `${value.toFixed(1)} ${unit} (${exact})`;
}

/** The first `limit` characters (code points) of `text`, and whether anything was left out. */
export function headOf(text: string, limit: number): { head: string; cut: boolean } {
  let count = 0;
  let end = 0;
  for (const ch of text) {
    if (count === limit) return { head: text.slice(0, end), cut: true };
    count++;
    end += ch.length;
  }
  return { head: text, cut: false };
}
