// The JSON shapes the native side answers and emits, as the page reads them.

export interface TokenInfo {
  slot_id: number;
  label: string;
  manufacturer: string;
  model: string;
  serial: string;
  driver_path: string;
}

/** A distinguished name as [attribute, value] pairs, in certificate order. */
export type NameParts = [string, string][];

export interface CertInfo {
  slot_id: number;
  label: string;
  serial_number: string;
  subject: NameParts;
  issuer: NameParts;
  not_before: string;
  not_after: string;
  raw_der: number[];
  key_id: number[];
}

export interface TokenHealth {
  scanning: boolean;
  scan_ms: number;
  last_ok_ms: number | null;
  card_present: boolean | null;
  card_busy: boolean;
  stalled: boolean;
  last_error: string | null;
  log_path: string | null;
}

export type PinStatus = "success" | "wrong_pin" | "pin_locked" | "library_not_found" | { error: string };

export interface SignResult {
  output_path: string;
  algorithm: string;
}

export interface Announcement {
  id: string;
  title: string;
  url?: string | null;
  min_version?: string | null;
  max_version?: string | null;
}

/** A stamp rectangle as fractions of the page; `page` is "first", "last", "all" or a number as text. */
export interface Placement {
  nx: number;
  ny: number;
  nw: number;
  nh?: number;
  page: string;
}

/**
 * The kinds of request the bridge shows: the four typed requests (the encrypted-upload type among
 * them is shown as "encrypt"), a PAdES signature, the portal commands 1-4 and an enrollment.
 */
export type ReqType =
  | "simple"
  | "structured"
  | "encrypt"
  | "raw"
  | "pades"
  | "register"
  | "login"
  | "encrypt_upload"
  | "bulk_sign"
  | "create_cert";

export interface WsRequestInfo {
  id: string;
  req_type: ReqType;
  description: string | null;
  data_preview: string;
  has_recipient_cert: boolean;
  origin: string | null;
  reg_id: string | null;
  org_reg_id: string | null;
  public_key_path: string | null;
  upload_path: string | null;
  type_id: string | null;
  pdf_files: string[] | null;
  stamp: string | null;
  sign_box_w: number | null;
  sign_box_h: number | null;
}

export interface WsResult {
  id?: string;
  detail: string;
  ok: boolean;
}

export interface UploadProgress {
  id: string;
  index: number;
  name: string;
  percent: number;
  phase: string;
  total: number;
}

export interface BulkReady {
  id: string;
  files: { name: string; path: string }[];
  stamp: string | null;
}
