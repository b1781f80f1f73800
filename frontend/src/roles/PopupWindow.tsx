import { Hero } from "../ui/Hero";

/** The approval pop-up: a web page's request waiting for the user's decision. */
export function PopupWindow() {
  return (
    <div data-role-view="ws-popup" class="flex h-full flex-col bg-surface-2">
      <Hero>
        <p class="mt-3 text-sm font-medium text-ink-300">Вэб хуудасны хүсэлт</p>
      </Hero>
      <main class="kk-scroll flex-1 p-4">
        <section class="rounded-card bg-surface p-4 text-center shadow-card">
          <span class="kk-dot bg-cyan-400" />
          <p class="mt-2 text-sm font-semibold text-ink-700">Хүсэлт хүлээж байна</p>
        </section>
      </main>
    </div>
  );
}
