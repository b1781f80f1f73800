import { Hero } from "../ui/Hero";

/** The desktop client: tokens, certificates, signing and announcements. */
export function MainWindow() {
  return (
    <div data-role-view="main" class="flex h-full flex-col bg-surface-2">
      <Hero>
        <p class="mt-3 text-sm font-medium text-ink-300">Цахим гарын үсгийн клиент</p>
      </Hero>
      <main class="kk-scroll flex-1 p-4">
        <section class="rounded-card bg-surface p-4 shadow-card">
          <h2 class="text-sm font-bold text-ink-900">Токен</h2>
          <p class="mt-1 text-xs text-ink-500">Токеноо компьютерт залгана уу.</p>
        </section>
      </main>
    </div>
  );
}
