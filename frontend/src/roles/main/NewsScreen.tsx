import { createSignal, For, Show } from "solid-js";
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
  // A link the desktop could not open is told to the user, with the address to copy by hand.
  const [linkFailure, setLinkFailure] = createSignal<{ url: string; detail: string }>();
  async function open(a: Announcement) {
    props.onRead(a.id);
    setLinkFailure(undefined);
    if (!a.url) return;
    const url = a.url;
    await openLink(url).catch((reason) => setLinkFailure({ url, detail: errorText(reason) }));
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
      <Show when={linkFailure()}>
        {(f) => (
          <div role="alert" data-testid="news-link-error" class="mt-3 rounded-lg bg-danger-bg px-3 py-2 text-xs leading-snug text-danger">
            <p class="font-semibold">Холбоосыг нээж чадсангүй. Доорх хаягийг хуулж, хөтөч дээрээ нээнэ үү.</p>
            <p class="mt-1 break-all font-mono select-text" data-testid="news-link-url">{f().url}</p>
            <p class="mt-1 break-words" data-testid="news-link-detail">{f().detail}</p>
          </div>
        )}
      </Show>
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
