// Which announcements the user has read. Only their ids are kept, in the page's local storage;
// ids no longer in the feed are dropped so the list does not grow forever.
import type { Announcement } from "./types";

export const READ_KEY = "kk.announcements.read";

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function readIds(store: KeyValueStore | undefined): Set<string> {
  try {
    const parsed = JSON.parse(store?.getItem(READ_KEY) ?? "[]");
    return new Set(Array.isArray(parsed) ? parsed.filter((x): x is string => typeof x === "string") : []);
  } catch {
    return new Set();
  }
}

export function saveReadIds(store: KeyValueStore | undefined, ids: Set<string>, current: Announcement[]) {
  const live = current.map((a) => a.id).filter((id) => ids.has(id));
  try {
    store?.setItem(READ_KEY, JSON.stringify(live));
  } catch {
    // Storage may be full or disabled; the count is then only right until the page reloads.
  }
}

export function unreadCount(list: Announcement[], read: Set<string>): number {
  return list.filter((a) => !read.has(a.id)).length;
}

/** Keeps only well-formed records of an "announcement" payload. */
export function announcementList(payload: unknown): Announcement[] {
  if (!Array.isArray(payload)) return [];
  return payload.filter(
    (a): a is Announcement =>
      typeof a === "object" && a !== null && typeof a.id === "string" && typeof a.title === "string",
  );
}
