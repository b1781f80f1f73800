import { createEffect, createSignal, For, Match, on, onCleanup, onMount, Show, Switch } from "solid-js";
import { invoke, listen } from "../platform/bridge";
import { announcementList, readIds, saveReadIds, unreadCount } from "../model/announcements";
import type { Announcement } from "../model/types";
import wordmark from "../assets/kavrelkey.png";
import { AppVersion } from "../ui/AppVersion";
import { TokensScreen } from "./main/TokensScreen";
import { SignScreen } from "./main/SignScreen";
import { StampScreen } from "./main/StampScreen";
import { NewsScreen } from "./main/NewsScreen";
import { UpdateScreen } from "./main/UpdateScreen";
import { createUpdater } from "../model/update";

// "update" (the version and its updates) opens from the version in the header, not from a tab.
type Tab = "tokens" | "sign" | "stamp" | "news" | "update";
const TABS: { id: Tab; label: string }[] = [
  { id: "tokens", label: "Токен" },
  { id: "sign", label: "Гарын үсэг" },
  { id: "stamp", label: "Тамга" },
  { id: "news", label: "Мэдэгдэл" },
];

const storage = () => (typeof localStorage === "undefined" ? undefined : localStorage);

/**
 * The desktop client. It listens only to "certs-changed" (in the token view) and
 * "announcement"; the bridge's request events belong to the pop-up.
 */
export function MainWindow() {
  const [tab, setTab] = createSignal<Tab>("tokens");
  const [news, setNews] = createSignal<Announcement[]>([]);
  const [read, setRead] = createSignal(readIds(storage()));
  const unread = () => unreadCount(news(), read());
  const updater = createUpdater({ invoke, listen });
  onCleanup(updater.dispose);
  const offered = () => {
    const s = updater.state();
    return s.phase === "offered" ? s.info : undefined;
  };

  onMount(() => {
    // At start the check is quiet: only a newer release is shown; the update view tells failures.
    void updater.check(true);
    void invoke("get_announcements").then((list) => setNews(announcementList(list)), () => {});
    onCleanup(listen("announcement", (payload) => setNews(announcementList(payload))));
  });
  // The tray badge follows the count the user has not read yet.
  createEffect(on(unread, (count) => void invoke("set_announcement_unread", { count }).catch(() => {})));

  let panel!: HTMLElement;
  const tabButtons: HTMLButtonElement[] = [];
  // Every tab opens at its top, whatever the last one was scrolled to.
  createEffect(on(tab, () => panel.scrollTo?.({ top: 0 }), { defer: true }));

  /** The tabs pattern: arrows move between tabs (and select them), Home and End go to the ends. */
  function tabKey(e: KeyboardEvent, index: number) {
    const last = TABS.length - 1;
    const target = { ArrowRight: index === last ? 0 : index + 1, ArrowLeft: index === 0 ? last : index - 1, Home: 0, End: last }[e.key];
    if (target === undefined) return;
    e.preventDefault();
    setTab(TABS[target].id);
    tabButtons[target]?.focus();
  }

  function markRead(ids: string[]) {
    const next = new Set([...read(), ...ids]);
    saveReadIds(storage(), next, news());
    setRead(next);
  }

  return (
    <div data-role-view="main" class="flex h-full flex-col bg-surface-2">
      <header class="shrink-0 bg-(image:--hero-grad) px-4 pt-3 text-white">
        <div class="flex items-center justify-between gap-3">
          <img src={wordmark} alt="KavrelKey" class="h-7 w-auto select-none" draggable={false} />
          <button
            type="button"
            data-testid="open-update"
            title="Програмын хувилбар ба шинэчлэл"
            class="flex items-center gap-1 rounded-full"
            onClick={() => setTab("update")}
          >
            <span class="sr-only">Шинэчлэл, хувилбар </span>
            <AppVersion class="kk-chip bg-white/10 text-cyan-300" />
            <Show when={offered()}>
              <span class="kk-dot bg-danger" data-testid="update-dot" />
              <span class="sr-only">: шинэ хувилбар гарсан</span>
            </Show>
          </button>
        </div>
        <nav class="mt-3 flex gap-1" role="tablist" aria-label="Цэс">
          <For each={TABS}>
            {(t, i) => (
              <button
                ref={(el) => (tabButtons[i()] = el)}
                type="button"
                role="tab"
                id={`tab-${t.id}`}
                aria-selected={tab() === t.id}
                aria-controls="main-panel"
                tabindex={tab() === t.id ? 0 : -1}
                onKeyDown={(e) => tabKey(e, i())}
                data-testid={`tab-${t.id}`}
                class="relative flex-1 rounded-t-lg px-0.5 py-2 text-xs font-bold whitespace-nowrap outline-cyan-300 focus-visible:outline-2 focus-visible:-outline-offset-2"
                classList={{ "bg-surface-2 text-ink-900": tab() === t.id, "text-ink-300 hover:text-white": tab() !== t.id }}
                onClick={() => setTab(t.id)}
              >
                {t.label}
                <Show when={t.id === "news" && unread() > 0}>
                  <span class="ml-0.5 rounded-full bg-danger px-1.5 text-[10px] text-white" data-testid="unread-badge">
                    {unread()}
                  </span>
                </Show>
              </button>
            )}
          </For>
        </nav>
      </header>
      <main ref={panel} id="main-panel" role="tabpanel" aria-labelledby={`tab-${tab()}`} class="kk-scroll flex-1 p-4" data-testid="main-panel">
        <Show when={offered() && tab() !== "update" ? offered() : undefined}>
          {(info) => (
            <div role="status" data-testid="update-banner" class="mb-3 flex items-center justify-between gap-2 rounded-card bg-surface p-3 shadow-card">
              <span class="text-xs font-semibold text-ink-900">Шинэ хувилбар {info().version} гарлаа.</span>
              <button type="button" class="kk-btn kk-btn--primary px-3 py-2 text-xs" data-testid="update-banner-open" onClick={() => setTab("update")}>
                Харах
              </button>
            </div>
          )}
        </Show>
        <Switch>
          <Match when={tab() === "tokens"}>
            <TokensScreen />
          </Match>
          <Match when={tab() === "sign"}>
            <SignScreen />
          </Match>
          <Match when={tab() === "stamp"}>
            <StampScreen />
          </Match>
          <Match when={tab() === "news"}>
            <NewsScreen
              list={news()}
              read={read()}
              onRead={(id) => markRead([id])}
              onReadAll={() => markRead(news().map((a) => a.id))}
            />
          </Match>
          <Match when={tab() === "update"}>
            <UpdateScreen updater={updater} />
          </Match>
        </Switch>
      </main>
    </div>
  );
}
