// Reading certificates and stamps for display.
import type { CertInfo, NameParts, Placement } from "./types";

/** The value of the first attribute named one of `keys` (e.g. "CN", "commonName"). */
export function nameValue(parts: NameParts | undefined, ...keys: string[]): string | undefined {
  const wanted = keys.map((k) => k.toLowerCase());
  return parts?.find(([key]) => wanted.includes(key.toLowerCase()))?.[1];
}

export function commonName(parts: NameParts | undefined): string {
  return nameValue(parts, "CN", "commonName", "2.5.4.3") ?? parts?.map(([, v]) => v).join(", ") ?? "";
}

/** How the certificate is named in lists: its label, else the subject's common name. */
export function certTitle(cert: CertInfo): string {
  return cert.label || commonName(cert.subject) || cert.serial_number;
}

/**
 * A certificate time as the token layer writes it: ASN.1 UTCTime "YYMMDDHHMM[SS]Z" (years 50-99
 * are 19xx) or GeneralizedTime "YYYYMMDDHHMM[SS]Z". NaN for anything else, "unknown" included.
 */
export function parseCertTime(text: string): number {
  const m = /^(\d{2}|\d{4})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2})?Z$/.exec(text);
  if (!m) return NaN;
  let year = Number(m[1]);
  if (m[1].length === 2) year += year >= 50 ? 1900 : 2000;
  return Date.UTC(year, Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]), Number(m[6] ?? 0));
}

/** "2025-01-31" for a certificate time; the text itself when it does not parse. */
export function certDate(text: string): string {
  const time = parseCertTime(text);
  return Number.isNaN(time) ? text : new Date(time).toISOString().slice(0, 10);
}

/** "valid", "expired" or "not_yet" at `now`; "unknown" when the dates do not parse. */
export function validity(cert: CertInfo, now = Date.now()): "valid" | "expired" | "not_yet" | "unknown" {
  const from = parseCertTime(cert.not_before);
  const until = parseCertTime(cert.not_after);
  if (Number.isNaN(from) || Number.isNaN(until)) return "unknown";
  if (now < from) return "not_yet";
  return now > until ? "expired" : "valid";
}

/** The base64 part of an image data URL; plain base64 is returned unchanged. */
export function stripDataUrl(value: string): string {
  const marker = ";base64,";
  if (!value.startsWith("data:")) return value;
  const at = value.indexOf(marker);
  return at < 0 ? value : value.slice(at + marker.length);
}

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

/**
 * The placement of a stamp box of `w` x `h` fractions whose centre the user put at (cx, cy),
 * both fractions of the page from its top left; the box stays whole on the page.
 */
export function placeAt(cx: number, cy: number, w: number, h: number, page: string): Placement {
  const nw = clamp(w, 0.02, 1);
  const nh = clamp(h, 0.02, 1);
  return {
    nx: round(clamp(cx - nw / 2, 0, 1 - nw)),
    ny: round(clamp(cy - nh / 2, 0, 1 - nh)),
    nw: round(nw),
    nh: round(nh),
    page,
  };
}

const round = (n: number) => Math.round(n * 10000) / 10000;

/** The file name of a path, for showing. */
export function baseName(path: string): string {
  return path.split(/[\\/]/).pop() ?? path;
}

/** "report.pdf" in "/home/a/report.pdf" becomes "/home/a/report_signed.pdf". */
export function signedName(source: string, output: string): string {
  const dot = output.lastIndexOf(".");
  const ext = dot > output.lastIndexOf("/") ? output.slice(dot) : "";
  const sourceDot = source.lastIndexOf(".");
  const stem = sourceDot > source.lastIndexOf("/") ? source.slice(0, sourceDot) : source;
  return `${stem}_signed${ext}`;
}

/** Standard base64 (with padding) of `bytes`. */
export function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  return btoa(binary);
}

/** The height-to-width ratio of an image given as a data URL; undefined when it does not load. */
export function imageAspect(src: string): Promise<number | undefined> {
  return new Promise((resolve) => {
    const image = new Image();
    image.onload = () => resolve(image.naturalWidth > 0 ? image.naturalHeight / image.naturalWidth : undefined);
    image.onerror = () => resolve(undefined);
    image.src = src;
  });
}

/**
 * The stamp box's height as a fraction of the page's height, for a box `w` of the page's width
 * that keeps the image's shape (`aspect` = image height / width) on a page of `pageAspect`
 * (page height / width).
 */
export function boxHeight(w: number, aspect: number, pageAspect: number): number {
  return (w * aspect) / pageAspect;
}
