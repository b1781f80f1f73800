// Shared data of the window tests: a token and certificates as the native side answers them,
// the stamp image, and screenshots kept as test artefacts.
import { readFileSync } from "node:fs";
import path from "node:path";

export const TOKEN = {
  slot_id: 3,
  label: "Демо токен",
  manufacturer: "SoftHSM project",
  model: "SoftHSM v2",
  serial: "5f1c0a7e9b2d",
  driver_path: "/opt/kavrelkey/pkcs11-drivers/libsofthsm2.so",
};

export const CERT = {
  slot_id: 3,
  label: "Бат-Эрдэнэ Болд",
  serial_number: "3A7F01",
  subject: [["C", "MN"], ["O", "Жишээ ХХК"], ["CN", "Бат-Эрдэнэ Болд"]],
  issuer: [["C", "MN"], ["CN", "Demo CA"]],
  not_before: "250101000000Z",
  not_after: "20991231235959Z",
  raw_der: [48, 130, 1, 10],
  key_id: [1, 2, 3],
};

/** A second token and certificate, for choices between two. */
export const OTHER_TOKEN = { ...TOKEN, slot_id: 4, label: "Хоёр дахь токен", serial: "77aa00bb11cc" };
export const OTHER_CERT = { ...CERT, label: "Өөр гэрчилгээ", serial_number: "11AA22", subject: [["CN", "Өөр гэрчилгээ"]] };

/** The token scan's health as the native side answers it: a scan done, nothing wrong. */
export const HEALTH = { scanning: false, scan_ms: 0, last_ok_ms: 1200, card_present: null, card_busy: false, stalled: false, last_error: null, log_path: null };
/** A set-up token's information record: a user PIN of 4 to 255 characters. */
export const FACTS = { initialized: true, min_pin_len: 4, max_pin_len: 255 };

/** A newer release as the update check offers it. */
export const RELEASE = {
  version: "3.1.0",
  currentVersion: "3.0.5",
  date: "2026-12-01T00:00:00Z",
  body: "• ПИН солих цонхны алдааг заслаа\n• PDF-ийн тамга илүү тод болсон",
};

export const STAMP_B64 = readFileSync(path.resolve(import.meta.dirname, "../../public/default_stamp.png")).toString("base64");
export const STAMP_URL = `data:image/png;base64,${STAMP_B64}`;

/** Keeps a picture of the page at its window's size under test-results/screens/. */
export { keepScreen as shot } from "./screens.mjs";

/** Waits until `predicate` holds for the recorded calls (the page calls asynchronously). */
export async function until(predicate, what) {
  for (let i = 0; i < 400; i++) {
    if (predicate()) return;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  throw new Error(`timed out waiting for ${what}`);
}

/** A "ws-request" summary as the native side sends it: every key, `fields` over plain defaults. */
export function wsRequest(fields) {
  return {
    id: "r1",
    req_type: "simple",
    description: null,
    data_preview: "",
    has_recipient_cert: false,
    origin: "https://portal.example.mn",
    reg_id: null,
    org_reg_id: null,
    public_key_path: null,
    upload_path: null,
    type_id: null,
    pdf_files: null,
    stamp: null,
    sign_box_w: null,
    sign_box_h: null,
    ...fields,
  };
}
