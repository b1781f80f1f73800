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

/** What a token's information record says beyond its TokenInfo; a length is null when the driver tells none. */
export interface TokenFacts {
  initialized: boolean;
  min_pin_len: number | null;
  max_pin_len: number | null;
}

/** Whether the installation names an enrollment endpoint and a client identity (never their values). */
export interface EnrollmentSetup {
  endpoint: boolean;
  client_identity: boolean;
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
  /** What did not stop the signing but the user must hear of (a stamp not drawn or moved). */
  warnings?: string[];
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

/** What the pop-up reads of the shown request beyond its summary (null fields: none). */
export interface WsRequestDetails {
  /** A typed request's whole data text; the summary's preview stops at 80 characters. */
  data: string | null;
  /** The serial number of the certificate a tender upload requires. */
  certificate_serial: string | null;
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

/** A newer release, as the updater's check answers it. */
export interface UpdateInfo {
  version: string;
  currentVersion: string;
  /** The release's date as the update server wrote it, if it did. */
  date: string | null;
  /** The release notes, plain text. */
  body: string | null;
}
