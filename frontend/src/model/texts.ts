// What the native side's error texts mean to the user. The set of texts is the native side's
// (native-texts.json, kept equal to its list by a native test); this file only explains each of
// them by its key. Other texts are the native side's own Mongolian messages (or a driver's text)
// and are shown as they come.
import nativeTexts from "./native-texts.json";
import type { PinStatus, ReqType } from "./types";

export type Tone = "success" | "warn" | "danger";
export interface Outcome {
  tone: Tone;
  text: string;
}

/** A native error text or, for "prefix", the beginning of a text that carries a detail after it. */
export interface NativeText {
  key: string;
  text: string;
  match: "exact" | "prefix";
  kind: string;
}
export const NATIVE_TEXTS: readonly NativeText[] = nativeTexts as NativeText[];

const TOKEN_BUSY: Outcome = { tone: "warn", text: "Токен завгүй байна. Хэсэг хүлээгээд дахин оролдоно уу." };
const NO_DRIVER: Outcome = { tone: "danger", text: "Токены драйверийг ачаалж чадсангүй." };

/** The explanation of each native text, by its key. */
export const EXPLANATIONS: Record<string, Outcome> = {
  wrong_pin: { tone: "danger", text: "ПИН код буруу байна." },
  wrong_pin_count_low: {
    tone: "warn",
    text: "ПИН код буруу байна. Үлдсэн оролдлогын тоо цөөхөн байна — анхааралтай оруулна уу.",
  },
  wrong_pin_final_try: {
    tone: "warn",
    text: "ПИН код буруу байна. Сүүлийн ганц оролдлого үлдлээ: дахин буруу оруулбал ПИН түгжигдэнэ.",
  },
  pin_locked: { tone: "danger", text: "ПИН түгжигдсэн байна. PUK кодоор түгжээг тайлна уу." },
  token_busy: TOKEN_BUSY,
  token_busy_still_running: TOKEN_BUSY,
  library_not_found: NO_DRIVER,
  library_not_found_check: NO_DRIVER,
  busy: { tone: "warn", text: "Өөр хүсэлт боловсруулагдаж байна." },
  timeout: { tone: "warn", text: "Хүсэлтийн хугацаа дууслаа." },
  cancelled: { tone: "warn", text: "Хүсэлт цуцлагдлаа." },
  user_cancelled: { tone: "warn", text: "Та хүсэлтийг татгалзлаа." },
  sign_failed: { tone: "danger", text: "Гарын үсэг зурж чадсангүй." },
  page_left: {
    tone: "warn",
    text: "Хүсэлт илгээсэн вэб хуудас хаагдсан тул юунд ч гарын үсэг зурахгүй. Хэрэгтэй бол хуудсаа дахин нээж хүсэлтээ дахин илгээнэ үү.",
  },
  driver_call_failed: { tone: "danger", text: "Токен үйлдлийг гүйцэтгэж чадсангүй." },
  driver_load_failed: NO_DRIVER,
  cannot_read_file: { tone: "danger", text: "Файлыг уншиж чадсангүй. Файл байгаа эсэхийг шалгана уу." },
  signature_invalid: { tone: "danger", text: "Гарын үсэг хүчингүй байна." },
};

/** The native text `text` is, or begins with (the longest such beginning). */
export function nativeText(text: string): NativeText | undefined {
  const exact = NATIVE_TEXTS.find((t) => t.match === "exact" && t.text === text);
  if (exact) return exact;
  return NATIVE_TEXTS.filter((t) => t.match === "prefix" && text.startsWith(t.text)).sort(
    (a, b) => b.text.length - a.text.length,
  )[0];
}

/** A command's error text as the user reads it: native texts explained (a beginning's detail kept), other texts unchanged. */
export function errorMessage(text: string): Outcome {
  const native = nativeText(text);
  const explained = native && EXPLANATIONS[native.key];
  if (!native || !explained) return { tone: "danger", text };
  return native.match === "exact" ? explained : { tone: explained.tone, text: `${explained.text} (${text})` };
}

/** The outcome of a PIN command's answer. */
export function pinOutcome(status: PinStatus): Outcome {
  if (status === "success") return { tone: "success", text: "Амжилттай солигдлоо." };
  if (typeof status === "string") return errorMessage(status);
  if (status && typeof status === "object" && typeof status.error === "string")
    return { tone: "danger", text: status.error };
  return { tone: "danger", text: "Тодорхойгүй хариу ирлээ." };
}

/** True for the answers after which the PIN must be typed again: the token refused or locked it. */
export function isPinCode(text: string): boolean {
  const kind = nativeText(text)?.kind;
  return kind === "WrongPin" || kind === "PinLocked";
}

const REQUEST_KINDS: Record<ReqType, string> = {
  simple: "Өгөгдөлд гарын үсэг зурах",
  structured: "Бүтэцтэй өгөгдөлд гарын үсэг зурах",
  encrypt: "Өгөгдөл шифрлэх",
  raw: "Түүхий өгөгдөлд гарын үсэг зурах",
  pades: "PDF баримтад гарын үсэг зурах",
  register: "Бүртгүүлэх",
  login: "Нэвтрэх",
  encrypt_upload: "Файл шифрлээд илгээх",
  bulk_sign: "Олон PDF баримтад гарын үсэг зурах",
  create_cert: "Шинэ гэрчилгээ үүсгэх",
};

export function requestKind(reqType: string): string {
  return REQUEST_KINDS[reqType as ReqType] ?? reqType;
}

/** A request's outcome detail ("ws-result"): native texts explained, other texts unchanged. */
export function resultDetail(detail: string): string {
  return errorMessage(detail).text;
}

const PHASES: Record<string, string> = {
  download: "Татаж байна",
  downloaded: "Татагдсан",
  sign: "Гарын үсэг зурж байна",
  encrypt: "Шифрлэж байна",
  upload: "Илгээж байна",
  done: "Дууссан",
  error: "Алдаа",
};

export function phaseText(phase: string): string {
  return PHASES[phase] ?? phase;
}
