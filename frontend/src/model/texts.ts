// What the native side's codes mean to the user. Texts that are not codes are the native side's
// own Mongolian messages (or a driver's text) and are shown as they come.
import type { PinStatus } from "./types";

export type Tone = "success" | "warn" | "danger";
export interface Outcome {
  tone: Tone;
  text: string;
}

const CODES: Record<string, Outcome> = {
  success: { tone: "success", text: "Амжилттай солигдлоо." },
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
  library_not_found: { tone: "danger", text: "Токены драйверийг ачаалж чадсангүй." },
  token_busy: { tone: "warn", text: "Токен завгүй байна. Хэсэг хүлээгээд дахин оролдоно уу." },
};

/** The outcome of a PIN command's answer. */
export function pinOutcome(status: PinStatus): Outcome {
  if (typeof status === "string") return CODES[status] ?? { tone: "danger", text: status };
  if (status && typeof status === "object" && typeof status.error === "string")
    return { tone: "danger", text: status.error };
  return { tone: "danger", text: "Тодорхойгүй хариу ирлээ." };
}

/** A command's error text as the user reads it: codes explained, other texts unchanged. */
export function errorMessage(text: string): Outcome {
  return CODES[text] && text !== "success" ? CODES[text] : { tone: "danger", text };
}

/** True for the answers after which the PIN must be typed again. */
export function isPinCode(text: string): boolean {
  return text.startsWith("wrong_pin") || text === "pin_locked";
}

const REQUEST_KINDS: Record<string, string> = {
  simple: "Өгөгдөлд гарын үсэг зурах",
  structured: "Бүтэцтэй өгөгдөлд гарын үсэг зурах",
  encrypt: "Өгөгдөл шифрлэх",
  encryptupload: "Шифрлээд илгээх",
  raw: "Түүхий өгөгдөлд гарын үсэг зурах",
  pades: "PDF баримтад гарын үсэг зурах",
  register: "Бүртгүүлэх",
  login: "Нэвтрэх",
  encrypt_upload: "Файл шифрлээд илгээх",
  bulk_sign: "Олон PDF баримтад гарын үсэг зурах",
  create_cert: "Шинэ гэрчилгээ үүсгэх",
};

export function requestKind(reqType: string): string {
  return REQUEST_KINDS[reqType] ?? reqType;
}

const RESULT_DETAILS: Record<string, string> = {
  timeout: "Хүсэлтийн хугацаа дууслаа.",
  cancelled: "Хүсэлт цуцлагдлаа.",
  user_cancelled: "Та хүсэлтийг татгалзлаа.",
  sign_failed: "Гарын үсэг зурж чадсангүй.",
  busy: "Өөр хүсэлт боловсруулагдаж байна.",
};

export function resultDetail(detail: string): string {
  return RESULT_DETAILS[detail] ?? detail;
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
