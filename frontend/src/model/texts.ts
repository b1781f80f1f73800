// What the native side's error texts mean to the user. The set of texts is the native side's
// (native-texts.json, kept equal to its list by a native test); this file only explains each of
// them by its key. Other texts are the native side's own Mongolian messages (or a driver's text)
// and are shown as they come.
import nativeTexts from "./native-texts.json";
import type { EnrollmentSetup, PinStatus } from "./types";

export type Tone = "success" | "warn" | "danger";
export interface Outcome {
  tone: Tone;
  /** What happened and what to do next, in the user's words. */
  text: string;
  /** The native side's own text, kept as a smaller line for support; absent for bare codes. */
  detail?: string;
}

/**
 * A native error text: the whole text ("exact"), its beginning ("prefix"), its end ("suffix",
 * such as a driver call's reason after "PKCS11 error: ") or a part of it ("within").
 */
export interface NativeText {
  key: string;
  text: string;
  match: "exact" | "prefix" | "suffix" | "within";
  kind: string;
}
export const NATIVE_TEXTS: readonly NativeText[] = nativeTexts as NativeText[];

const say = (tone: Tone, text: string): Outcome => ({ tone, text });
const TOKEN_BUSY = say("warn", "Токен завгүй байна: өөр үйлдэл хийж байна. Хэсэг хүлээгээд дахин оролдоно уу.");
const NO_DRIVER = say(
  "danger",
  "Токены драйверийг ачаалж чадсангүй. Токеныхоо драйверийг дахин суулгаад програмыг дахин эхлүүлнэ үү.",
);
const WRONG_PIN = say("danger", "ПИН код буруу байна. Шалгаад дахин оруулна уу.");
const PIN_LOCKED = say("danger", "ПИН түгжигдсэн байна. Токен дээрх «ПИН тайлах» хэсэгт PUK кодоор түгжээг тайлна уу.");
const TOKEN_GONE = say("warn", "Токен салгагдсан байна. Токеноо залгаад дахин оролдоно уу.");
const UPDATE_NOT_GENUINE: Outcome = {
  tone: "danger",
  text:
    "Шинэ хувилбарын гарын үсэг баталгаажсангүй, тиймээс суулгасангүй: файл гэмтсэн эсвэл хуурамч байж болзошгүй. " +
    "Одоогийн хувилбараа үргэлжлүүлэн ашиглаад, дахин давтагдвал администратортаа мэдэгдэнэ үү.",
};
const UPDATE_MISCONFIGURED: Outcome = {
  tone: "danger",
  text: "Шинэчлэлийн тохиргоо буруу байна, тиймээс шалгасангүй. Байгууллагынхаа администратортаа хандана уу.",
};

/** The explanation of each native text, by its key. */
export const EXPLANATIONS: Record<string, Outcome> = {
  wrong_pin: WRONG_PIN,
  wrong_pin_count_low: say(
    "warn",
    "ПИН код буруу байна. Үлдсэн оролдлогын тоо цөөхөн байна — анхааралтай оруулна уу.",
  ),
  wrong_pin_final_try: say(
    "warn",
    "ПИН код буруу байна. Сүүлийн ганц оролдлого үлдлээ: дахин буруу оруулбал ПИН түгжигдэнэ.",
  ),
  pin_locked: PIN_LOCKED,
  token_busy: TOKEN_BUSY,
  token_busy_still_running: TOKEN_BUSY,
  library_not_found: NO_DRIVER,
  library_not_found_check: NO_DRIVER,
  busy: say("warn", "Өөр хүсэлт боловсруулагдаж байна."),
  timeout: say("warn", "Хүсэлтийн хугацаа дууслаа."),
  cancelled: say("warn", "Хүсэлт цуцлагдлаа."),
  user_cancelled: say("warn", "Та хүсэлтийг татгалзлаа."),
  sign_failed: say("danger", "Гарын үсэг зурж чадсангүй."),
  driver_call_failed: say(
    "danger",
    "Токен үйлдлийг гүйцэтгэж чадсангүй. Токеноо салгаад дахин залгаж, дахин оролдоно уу.",
  ),
  page_left: {
    tone: "warn",
    text: "Хүсэлт илгээсэн вэб хуудас хаагдсан тул юунд ч гарын үсэг зурахгүй. Хэрэгтэй бол хуудсаа дахин нээж хүсэлтээ дахин илгээнэ үү.",
  },
  driver_load_failed: NO_DRIVER,
  cannot_read_file: say("danger", "Файлыг уншиж чадсангүй. Файл байгаа, нээгддэг эсэхийг шалгаад дахин сонгоно уу."),
  signature_invalid: say(
    "danger",
    "Гарын үсэг хүчингүй: файл гарын үсэг зурсны дараа өөрчлөгдсөн эсвэл энэ гарын үсэг өөр файлынх байна. Эх файл болон түүний .p7s файлыг зөв сонгосон эсэхээ шалгана уу.",
  ),
  cannot_read_signature: say("danger", "Гарын үсгийн файлыг уншиж чадсангүй. Файл байгаа эсэхийг шалгаад дахин сонгоно уу."),
  cannot_parse_signature: say(
    "danger",
    "Сонгосон файл .p7s гарын үсгийн файл биш эсвэл гэмтсэн байна. Гарын үсэг зурахад үүссэн .p7s файлыг сонгоно уу.",
  ),
  client_cert: say(
    "danger",
    "Гэрчилгээ олгогчтой холбогдох байгууллагын гэрчилгээ энэ суулгацад тохируулаагүй эсвэл уншигдсангүй. Системийн администратортаа хандана уу.",
  ),
  stamp_failed: say(
    "warn",
    "Гарын үсэг зурагдсан ч тамгыг зурж чадсангүй. Тамга хэсэгт өөр зураг (PNG, JPEG) сонгоод дахин гарын үсэг зурна уу.",
  ),
  token_not_found: say(
    "warn",
    "Сонгосон токен олдсонгүй: салгагдсан эсвэл өөр токен залгагдсан байна. Токеноо залгаад дахин сонгоно уу.",
  ),
  no_application: say(
    "warn",
    "Энэ төрлийн файлыг нээх програм компьютерт тохируулаагүй байна. Гэрчилгээ харах програм суулгах эсвэл администратортаа хандана уу.",
  ),
  http_failed: say("danger", "Сервертэй холбогдож чадсангүй. Интернэт холболтоо шалгаад дахин оролдоно уу."),
  file_not_found: say("danger", "Файл эсвэл хавтас олдсонгүй. Замыг шалгаад дахин сонгоно уу."),
  permission_denied: say("danger", "Энэ файл эсвэл хавтсанд хандах эрх алга. Өөр газар сонгоно уу."),
  token_not_recognized: say(
    "danger",
    "Токеныг таньсангүй: токен тохируулагдаагүй эсвэл энэ драйверийн төхөөрөмж биш байна. Токеноо салгаад дахин залгах, болохгүй бол олгосон байгууллагад хандана уу.",
  ),
  pin_len_range: say("danger", "ПИН кодын урт токены зөвшөөрөх хэмжээнд таарахгүй байна. Заасан урттай ПИН оруулна уу."),
  pin_incorrect: WRONG_PIN,
  pin_invalid: say("danger", "ПИН код зөвшөөрөгдөөгүй тэмдэгт агуулж байна. Зөвхөн тоо, латин үсэг ашиглана уу."),
  pin_locked_driver: PIN_LOCKED,
  pin_expired: say("warn", "ПИН кодын хугацаа дууссан байна. «ПИН солих» хэсэгт ПИН кодоо солино уу."),
  pin_too_weak: say("danger", "ПИН код хэт энгийн байна. Таахад хэцүү өөр код сонгоно уу."),
  user_pin_not_initialized: say(
    "danger",
    "Энэ токенд хэрэглэгчийн ПИН тохируулаагүй байна. Токен олгосон байгууллагад хандана уу.",
  ),
  token_not_present: TOKEN_GONE,
  device_removed: TOKEN_GONE,
  device_error: say("danger", "Токен эсвэл карт уншигчид алдаа гарлаа. Токеноо салгаад дахин залгаж, дахин оролдоно уу."),
  device_memory: say(
    "danger",
    "Токены санах ой дүүрсэн байна. Хэрэггүй гэрчилгээгээ устгах эсвэл олгосон байгууллагад хандана уу.",
  ),
  token_write_protected: say("danger", "Токен бичихээс хамгаалагдсан байна. Олгосон байгууллагад хандана уу."),
  // The updater's refusals.
  update_signature_check: UPDATE_NOT_GENUINE,
  update_invalid_signature: UPDATE_NOT_GENUINE,
  update_signed_for_another_release: {
    tone: "danger",
    text:
      "Татсан файл санал болгосон хувилбар биш (хуучин эсвэл өөр хувилбар) тул суулгасангүй. " +
      "Одоогийн хувилбараа үргэлжлүүлэн ашиглаад, дараа дахин шалгана уу.",
  },
  update_check_failed: {
    tone: "warn",
    text: "Шинэчлэлийн серверт холбогдож чадсангүй. Интернэт холболтоо шалгаад дахин оролдоно уу.",
  },
  update_download_failed: {
    tone: "warn",
    text: "Шинэ хувилбарыг татаж дуусгаж чадсангүй. Интернэт холболтоо шалгаад дахин оролдоно уу.",
  },
  update_no_endpoint: {
    tone: "warn",
    text: "Энэ суулгацад шинэчлэлийн хаяг тохируулаагүй байна. Шинэ хувилбарыг байгууллагынхаа администратороос авна уу.",
  },
  update_insecure_endpoint: UPDATE_MISCONFIGURED,
  update_invalid_key: UPDATE_MISCONFIGURED,
  update_install_failed: {
    tone: "danger",
    text:
      "Шинэ хувилбарыг суулгаж чадсангүй: програмын файлыг солих эрх алга байж магадгүй. " +
      "Одоогийн хувилбар хэвээр ажиллана; администратортаа хандана уу.",
  },
};

/** A text in a language other than Mongolian, which the user cannot be left with. */
const FOREIGN = say(
  "danger",
  "Үйлдэл амжилтгүй боллоо. Дахин оролдоно уу; давтагдвал доорх мэдээллийг системийн администратортаа илгээнэ үү.",
);
/** The native side's own Mongolian sentences begin in Cyrillic; a foreign text may only quote it. */
const MONGOLIAN = /^\s*[\u0400-\u04ff]/;

function matches(entry: NativeText, text: string): boolean {
  switch (entry.match) {
    case "exact":
      return text === entry.text;
    case "prefix":
      return text.startsWith(entry.text);
    case "suffix":
      return text.endsWith(entry.text);
    case "within":
      return text.includes(entry.text);
  }
}

/** The native text `text` is or holds: the longest entry that matches, the most specific. */
export function nativeText(text: string): NativeText | undefined {
  return NATIVE_TEXTS.filter((entry) => matches(entry, text)).sort((a, b) => b.text.length - a.text.length)[0];
}

/**
 * A command's error text as the user reads it: what happened and what to do, with the native
 * text as its detail. The native side's own Mongolian sentences are shown as they come.
 */
export function errorMessage(text: string): Outcome {
  const native = nativeText(text);
  const explained = native && EXPLANATIONS[native.key];
  if (explained) return native.match === "exact" ? explained : { ...explained, detail: text };
  if (MONGOLIAN.test(text) || text === "") return { tone: "danger", text };
  return { ...FOREIGN, detail: text };
}

/** What a warning of a finished signing means: explained, or shown as the native side wrote it. */
export function warningMessage(text: string): Outcome {
  const outcome = errorMessage(text);
  return { ...outcome, tone: "warn" };
}

/** The PIN length rule a token states, for the forms; undefined when the driver tells none. */
export function pinLengthRule(min?: number | null, max?: number | null): string | undefined {
  if (min && max) return min === max ? `ПИН ${min} тэмдэгттэй байна.` : `ПИН ${min}–${max} тэмдэгттэй байна.`;
  if (min) return `ПИН дор хаяж ${min} тэмдэгттэй байна.`;
  if (max) return `ПИН ${max}-оос ихгүй тэмдэгттэй байна.`;
  return undefined;
}

/** Whether `pin` keeps the token's length rule; true when the rule is unknown. */
export function pinLengthFits(pin: string, min?: number | null, max?: number | null): boolean {
  const length = [...pin].length;
  return (!min || length >= min) && (!max || length <= max);
}

/** What the installation lacks for an enrollment, in the user's words; empty when nothing. */
export function enrollmentGaps(setup: EnrollmentSetup): string[] {
  const gaps: string[] = [];
  if (!setup.endpoint) gaps.push("гэрчилгээ олгогчийн хүсэлт хүлээн авах хаяг");
  if (!setup.client_identity) gaps.push("гэрчилгээ олгогчтой холбогдох байгууллагын гэрчилгээ (PKCS#12)");
  return gaps;
}

/** The outcome of a PIN command's answer. */
export function pinOutcome(status: PinStatus): Outcome {
  if (status === "success") return { tone: "success", text: "Амжилттай солигдлоо." };
  if (typeof status === "string") return errorMessage(status);
  if (status && typeof status === "object" && typeof status.error === "string")
    return errorMessage(status.error);
  return { tone: "danger", text: "Тодорхойгүй хариу ирлээ." };
}

/** True for the answers after which the PIN must be typed again: the token refused or locked it. */
export function isPinCode(text: string): boolean {
  const kind = nativeText(text)?.kind;
  return kind === "WrongPin" || kind === "PinLocked";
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
