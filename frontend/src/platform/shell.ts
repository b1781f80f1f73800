// The shell services the pages use, by the keys the window's allow-list grants (file dialogs,
// the opener's folder view, window visibility), and web links through the application's command.
// Paths come back as the dialog chose them; a cancelled dialog answers null.
import { invoke } from "./bridge";

export interface FileFilter {
  name: string;
  extensions: string[];
}

export const PDF_FILTER: FileFilter = { name: "PDF", extensions: ["pdf"] };
export const IMAGE_FILTER: FileFilter = { name: "Зураг", extensions: ["png", "jpg", "jpeg"] };
export const SIGNATURE_FILTER: FileFilter = { name: "Гарын үсэг (.p7s)", extensions: ["p7s"] };
export const ANY_FILTER: FileFilter = { name: "Бүх файл", extensions: ["*"] };

// The open dialog answers one path, or a list of them when `multiple` is asked for.
export async function pickFile(title: string, filters: FileFilter[] = []): Promise<string | null> {
  const chosen = await invoke("plugin:dialog|open", { title, filters, multiple: false });
  return typeof chosen === "string" ? chosen : null;
}

export async function pickFiles(title: string, filters: FileFilter[] = []): Promise<string[]> {
  const chosen = await invoke("plugin:dialog|open", { title, filters, multiple: true });
  return Array.isArray(chosen) ? chosen : [];
}

export function pickDestination(title: string, defaultPath: string): Promise<string | null> {
  return invoke("plugin:dialog|save", { title, defaultPath });
}

/** Opens a web link in the user's browser; the application's command lets only https through. */
export function openLink(url: string): Promise<unknown> {
  return invoke("open_external_url", { url });
}

export function revealInFolder(path: string): Promise<unknown> {
  return invoke("plugin:opener|reveal_item_in_dir", { path });
}

export function hideWindow(): Promise<unknown> {
  return invoke("plugin:window|hide");
}
