// The pop-up's words for a request: what it asks in plain Mongolian, and how it ended.
import type { ReqType, WsRequestInfo, WsResult } from "./types";
import { resultDetail } from "./texts";

const KINDS: Record<ReqType, string> = {
  simple: "Өгөгдөлд гарын үсэг зурах",
  structured: "Бүтэцтэй өгөгдөлд гарын үсэг зурах",
  encrypt: "Өгөгдөлд гарын үсэг зурж, шифрлэх",
  raw: "Баримтад гарын үсэг зурах",
  pades: "PDF баримтад гарын үсэг зурах",
  register: "Тендерийн порталд бүртгүүлэх",
  login: "Тендерийн порталд нэвтрэх",
  encrypt_upload: "Тендерийн баримтад гарын үсэг зурж, шифрлээд илгээх",
  bulk_sign: "Олон PDF баримтад гарын үсэг зурж, порталд илгээх",
  create_cert: "Шинэ гэрчилгээ авах",
};

/** What the request asks, in words; a kind without words shows as it came. */
export function requestKind(reqType: string): string {
  return KINDS[reqType as ReqType] ?? reqType;
}

/** Who asks: the page's origin, or words for an unknown one. */
export function requester(req: WsRequestInfo): string {
  return req.origin ?? "Тодорхойгүй хуудас";
}

/** What a successful request handed over, by kind. */
const SENT: Record<ReqType, string> = {
  simple: "Гарын үсэг, гэрчилгээг",
  structured: "Гарын үсэг, гэрчилгээг",
  encrypt: "Гарын үсэг зурж шифрлэсэн өгөгдлийг",
  raw: "Гарын үсэг, гэрчилгээг",
  pades: "PDF баримтын гарын үсгийг",
  register: "Гэрчилгээ, токены серийн дугаарыг",
  login: "Нэвтрэх гарын үсэг, гэрчилгээг",
  encrypt_upload: "Гарын үсэг зурж шифрлэсэн файлуудыг",
  bulk_sign: "Гарын үсэг зурсан PDF баримтуудыг",
  create_cert: "",
};

/** The host of an address, or the address itself when it does not parse. */
function hostOf(address: string): string {
  try {
    return new URL(address).host || address;
  } catch {
    return address;
  }
}

export type ResultTone = "success" | "neutral" | "danger";

/** How a request ended, in the user's words: its tone, its sentence and the native detail if any. */
export function resultText(req: WsRequestInfo, result: WsResult): { tone: ResultTone; title: string; text: string } {
  if (result.ok) {
    const where = requester(req);
    let text: string;
    if (req.req_type === "create_cert") text = "Шинэ гэрчилгээг токендоо бичлээ. Энэ цонхыг хааж болно.";
    else if (req.req_type === "encrypt_upload" && req.upload_path)
      text = `${SENT.encrypt_upload} ${hostOf(req.upload_path)} руу илгээж, хариуг ${where} хуудсанд өглөө.`;
    else if (req.req_type === "bulk_sign") text = `${SENT.bulk_sign} портал руу илгээж, хариуг ${where} хуудсанд өглөө.`;
    else text = `${SENT[req.req_type as ReqType] || "Хариуг"} ${where} хуудсанд илгээлээ.`;
    return { tone: "success", title: "Амжилттай дууслаа", text: result.detail ? `${text} (${resultDetail(result.detail)})` : text };
  }
  if (result.detail === "user_cancelled")
    return { tone: "neutral", title: "Татгалзлаа", text: `Та хүсэлтээс татгалзсан тул ${requester(req)} хуудсанд юу ч илгээгээгүй. Энэ цонхыг хааж болно.` };
  return { tone: "danger", title: "Амжилтгүй боллоо", text: resultDetail(result.detail) };
}

// The characters the bridge ignores when it compares serial numbers.
const SERIAL_NOISE = /[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000:-]/gu;

/** Whether two serial numbers are the same the way the bridge compares them ("01 ab-cd" is "01ABCD"). */
export function serialsMatch(a: string, b: string): boolean {
  return a.replace(SERIAL_NOISE, "").toUpperCase() === b.replace(SERIAL_NOISE, "").toUpperCase();
}
