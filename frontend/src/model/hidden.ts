// Characters that change what a reader sees without showing themselves: controls (Cc), format
// characters (Cf: the direction embeddings, overrides and isolates, zero-width spaces and joiners,
// the byte-order mark, tags...), line and paragraph separators and lone surrogates. A web page can
// use them to make the signed text read differently from its bytes, so the pop-up shows each as
// a marked code point instead of letting it act.

export type Piece = { text: string } | { mark: string; hint: string; warns: boolean };

const HIDDEN = /^[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Cs}]$/u;
// Line breaks and tabs are shown marked too, but an ordinary multi-line text needs no warning.
const ORDINARY = new Set([0x09, 0x0a]);
const DIRECTION = new Set([0x061c, 0x200e, 0x200f, 0x202a, 0x202b, 0x202c, 0x202d, 0x202e, 0x2066, 0x2067, 0x2068, 0x2069]);
const INVISIBLE = new Set([0x200b, 0x200c, 0x200d, 0x2060, 0xfeff]);

/** "U+202E" for a code point. */
export function codePoint(cp: number): string {
  return `U+${cp.toString(16).toUpperCase().padStart(4, "0")}`;
}

/** What a hidden character does, in the user's words. */
function hintOf(cp: number, ch: string): string {
  if (DIRECTION.has(cp)) return "Бичгийн чиглэл өөрчилдөг тэмдэгт";
  if (INVISIBLE.has(cp)) return "Үл харагдах тэмдэгт";
  if (/\p{Cc}/u.test(ch)) return "Удирдах тэмдэгт";
  if (/[\p{Zl}\p{Zp}]/u.test(ch)) return "Мөр тусгаарлагч";
  if (/\p{Cs}/u.test(ch)) return "Эвдэрсэн тэмдэгт";
  return "Харагдахгүй формат тэмдэгт";
}

/** `text` split into plain runs and marked hidden characters, in order. */
export function markHidden(text: string): Piece[] {
  const pieces: Piece[] = [];
  let run = "";
  // for...of walks code points; a lone surrogate comes as itself.
  for (const ch of text) {
    if (!HIDDEN.test(ch)) {
      run += ch;
      continue;
    }
    if (run) pieces.push({ text: run });
    run = "";
    const cp = ch.codePointAt(0)!;
    pieces.push({ mark: codePoint(cp), hint: hintOf(cp, ch), warns: !ORDINARY.has(cp) });
  }
  if (run) pieces.push({ text: run });
  return pieces;
}

/** The marks among `pieces` that the user must be warned of. */
export function warningMarks(pieces: readonly Piece[]): string[] {
  return pieces.flatMap((p) => ("mark" in p && p.warns ? [p.mark] : []));
}

/** Whether `text` holds a character the user must be warned of. */
export function holdsHidden(text: string | null | undefined): boolean {
  return !!text && warningMarks(markHidden(text)).length > 0;
}
