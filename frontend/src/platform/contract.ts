// What the native side answers to each command name and sends with each event name. Every
// `invoke` and `listen` of the pages is typed by these two maps, so a misspelt name, a missing or
// unknown argument key, an argument of the wrong type or a misread answer fails the build.
//
// Application commands are the native command table's: their argument keys are the camelCase
// forms of the parameters it reads (keys it reads as optional are optional here). The
// "plugin:..." entries are the shell services the pages call. The four answers to the pop-up
// always name their request by "id": without one the native side would apply the answer to
// whichever request is shown at the time it arrives.
import type {
  Announcement,
  BulkReady,
  CertInfo,
  EnrollmentSetup,
  PinStatus,
  Placement,
  SignResult,
  TokenFacts,
  TokenHealth,
  TokenInfo,
  UpdateInfo,
  UploadProgress,
  WsRequestDetails,
  WsRequestInfo,
  WsResult,
} from "../model/types";
import type { FileFilter } from "./shell";

/** The arguments of a command that takes none. */
type NoArgs = Record<string, never>;

interface Command<Args, Answer> {
  args: Args;
  answer: Answer;
}

export interface Commands {
  // Token queries.
  list_tokens: Command<NoArgs, TokenInfo[]>;
  get_certificates: Command<{ token: TokenInfo }, CertInfo[]>;
  get_available_drivers: Command<NoArgs, string[]>;
  token_health: Command<NoArgs, TokenHealth>;
  get_card_present: Command<NoArgs, boolean>;
  get_token_facts: Command<{ token: TokenInfo }, TokenFacts>;

  // File signing.
  sign_file: Command<
    { filePath: string; token: TokenInfo; pin: string; cert: CertInfo; stampB64?: string; placement?: Placement },
    SignResult
  >;
  finalize_signed_file: Command<{ tempPath: string; destPath: string }, null>;
  check_revocation: Command<{ cert: CertInfo }, null>;
  verify_file: Command<{ filePath: string; sigPath: string }, boolean>;
  get_signature_signer: Command<{ sigPath: string }, CertInfo>;

  // Enrollment and PINs.
  get_enrollment_setup: Command<NoArgs, EnrollmentSetup>;
  create_certificate: Command<{ token: TokenInfo; pin: string; username: string; password: string }, CertInfo>;
  change_pin: Command<{ token: TokenInfo; oldPin: string; newPin: string }, PinStatus>;
  change_so_pin: Command<{ token: TokenInfo; oldSoPin: string; newSoPin: string }, PinStatus>;
  unblock_pin: Command<{ token: TokenInfo; puk: string; newPin: string }, PinStatus>;

  // Stamp, files, viewer, fonts. Images and PDFs come back as a data URL or plain base64.
  save_stamp: Command<{ srcPath: string }, null>;
  get_stamp: Command<NoArgs, string | null>;
  clear_stamp: Command<NoArgs, null>;
  preview_image: Command<{ path: string }, string>;
  read_pdf_b64: Command<{ path: string }, string>;
  open_external_url: Command<{ url: string }, null>;
  open_cert_viewer: Command<{ rawDer: number[] }, null>;
  get_fonts: Command<NoArgs, string[]>;

  // Answers to the bridge's pop-up.
  approve_ws_request: Command<
    { id: string; token: TokenInfo; cert?: CertInfo; pin: string; files?: string[]; stampB64?: string; manualStamp?: boolean },
    null
  >;
  reject_ws_request: Command<{ id: string }, null>;
  get_ws_request_details: Command<{ id: string }, WsRequestDetails | null>;
  submit_bulk_placement: Command<{ id: string; placement: Placement; stampB64?: string }, null>;
  cancel_bulk_placement: Command<{ id: string }, null>;

  // Announcements.
  get_announcements: Command<NoArgs, Announcement[]>;
  set_announcement_unread: Command<{ count: number }, null>;

  // Shell services. A file dialog answers null when the user cancels it.
  "plugin:app|version": Command<NoArgs, string>;
  "plugin:dialog|open": Command<
    { title?: string; filters?: FileFilter[]; multiple?: boolean; directory?: boolean; defaultPath?: string },
    string | string[] | null
  >;
  "plugin:dialog|save": Command<{ title?: string; filters?: FileFilter[]; defaultPath?: string }, string | null>;
  "plugin:opener|reveal_item_in_dir": Command<{ path: string }, null>;
  "plugin:window|hide": Command<NoArgs, null>;
  "plugin:process|restart": Command<NoArgs, null>;
  // The updater: a check answers the newer release or null; a download verifies the package's
  // signature before it answers, an install puts the verified package in the program's place.
  "plugin:updater|check": Command<NoArgs, UpdateInfo | null>;
  "plugin:updater|download": Command<NoArgs, null>;
  "plugin:updater|install": Command<NoArgs, null>;
  "plugin:updater|download_and_install": Command<NoArgs, null>;
}

/**
 * The events' payloads. Every event goes to every window. The events of a request name it by
 * "id"; the pop-up ignores those that name another request than the one on screen.
 */
export interface Events {
  "ws-request": WsRequestInfo;
  "ws-bulk-ready": BulkReady;
  "ws-pades-ready": { id: string };
  "ws-upload-progress": UploadProgress;
  "ws-saved-dir": { id: string; path: string };
  "ws-result": WsResult;
  "certs-changed": CertInfo;
  announcement: Announcement[];
  /** A download's bytes received so far, and the package's size when the server announced it. */
  "update-progress": { received: number; total: number | null };
}

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]["args"];
export type CommandAnswer<K extends CommandName> = Commands[K]["answer"];
export type EventName = keyof Events;
export type EventPayload<E extends EventName> = Events[E];

/** The arguments after the name: optional when every key is, required otherwise. */
export type ArgsParam<K extends CommandName> = NoArgs extends CommandArgs<K> ? [args?: CommandArgs<K>] : [args: CommandArgs<K>];
