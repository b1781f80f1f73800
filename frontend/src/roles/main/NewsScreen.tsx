import { For, Show } from "solid-js";
import { errorText } from "../../platform/bridge";
import { openLink } from "../../platform/shell";
import type { Announcement } from "../../model/types";
import { Card } from "../../ui/Fields";

/** Announcements; opening one marks it read, its link goes to the browser through the opener. */
export function NewsScreen(props: {
  list: Announcement[];
  read: Set<string>;
  onRead: (id: string) => void;
  onReadAll: () => void;
}) {
  async function open(a: Announcement) {
    props.onRead(a.id);
    if (a.url) await openLink(a.url).catch((reason) => console.warn(`link not opened: ${errorText(reason)}`));
  }
  return (
    <div data-testid="news-screen">
      <div class="flex items-center justify-between">
        <h2 class="text-sm font-bold text-ink-900">Мэдэгдэл</h2>
        <Show when={props.list.some((a) => !props.read.has(a.id))}>
          <button type="button" class="kk-btn kk-btn--ghost px-3 py-2 text-xs" onClick={props.onReadAll} data-testid="read-all">
            Бүгдийг уншсан
          </button>
        </Show>
      </div>
      <For each={props.list} fallback={<Card class="mt-3"><p class="text-xs text-ink-500" data-testid="no-news">Шинэ мэдэгдэл алга.</p></Card>}>
        {(a) => (
          <button
            type="button"
            data-testid="news-item"
            data-unread={!props.read.has(a.id)}
            class="mt-3 flex w-full items-start gap-3 rounded-card bg-surface p-4 text-left shadow-card hover:bg-surface-3"
            onClick={() => open(a)}
          >
            <span class="kk-dot mt-1.5 shrink-0" classList={{ "bg-danger": !props.read.has(a.id), "bg-line-strong": props.read.has(a.id) }} />
            <span class="min-w-0 flex-1">
              <span class="block text-sm font-semibold text-ink-900">{a.title}</span>
              <Show when={a.url}>
                <span class="block truncate text-xs text-cyan-600">{a.url}</span>
              </Show>
            </span>
          </button>
        )}
      </For>
    </div>
  );
}
