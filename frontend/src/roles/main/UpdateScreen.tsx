import { Match, Show, Switch } from "solid-js";
import { downloaded, releaseDay, type Updater } from "../../model/update";
import { AppVersion } from "../../ui/AppVersion";
import { Card, Notice, Spinner } from "../../ui/Fields";

/** The program's version and its updates: check, the new version with its notes, install, restart. */
export function UpdateScreen(props: { updater: Updater }) {
  const state = () => props.updater.state();
  const s = <P extends ReturnType<typeof state>["phase"]>(phase: P) => {
    const now = state();
    return now.phase === phase ? (now as Extract<ReturnType<typeof state>, { phase: P }>) : undefined;
  };

  return (
    <div data-testid="update-screen" data-phase={state().phase}>
      <Card>
        <div class="flex items-center justify-between gap-3">
          <h2 class="text-sm font-bold text-ink-900">Програмын хувилбар</h2>
          <AppVersion class="kk-chip bg-surface-3 text-ink-700" />
        </div>
        <button
          type="button"
          class="kk-btn kk-btn--secondary kk-btn--block mt-3"
          data-testid="update-check"
          disabled={props.updater.busy()}
          onClick={() => void props.updater.check()}
        >
          <Show when={state().phase === "checking"}>
            <Spinner />
          </Show>
          Шинэчлэл шалгах
        </button>
        <Show when={s("failed")?.step === "check" ? s("failed") : undefined}>
          {(f) => (
            <>
              <Notice outcome={f().refusal} testid="update-error" />
              <button type="button" class="kk-btn kk-btn--ghost kk-btn--block mt-2" data-testid="update-retry" onClick={() => void props.updater.check()}>
                Дахин шалгах
              </button>
            </>
          )}
        </Show>
        <Show when={state().phase === "latest"}>
          <Notice outcome={{ tone: "success", text: "Та хамгийн сүүлийн хувилбарыг ашиглаж байна." }} testid="update-latest" />
        </Show>
      </Card>

      <Show when={props.updater.release()}>
        {(info) => (
          <Card class="mt-3" testid="update-offer">
            <h3 class="text-sm font-bold text-ink-900" data-testid="update-version">
              Шинэ хувилбар {info().version}
            </h3>
            <p class="mt-1 text-xs text-ink-500">
              Одоогийн хувилбар {info().currentVersion}
              <Show when={releaseDay(info().date)}>
                {(day) => (
                  <>
                    {" · "}
                    <span class="whitespace-nowrap">гарсан огноо {day()}</span>
                  </>
                )}
              </Show>
            </p>
            <Show when={info().body}>
              {(body) => (
                <div
                  data-testid="update-notes"
                  class="kk-scroll mt-3 max-h-40 rounded-lg bg-surface-2 p-3 text-xs leading-relaxed whitespace-pre-wrap text-ink-700 select-text"
                >
                  {body()}
                </div>
              )}
            </Show>
            <Show when={s("failed")?.step !== "check" ? s("failed") : undefined}>
              {(f) => <Notice outcome={f().refusal} testid="update-error" />}
            </Show>
            <Switch>
              <Match when={s("offered") || (s("failed")?.step === "download" || s("failed")?.step === "install")}>
                <button type="button" class="kk-btn kk-btn--primary kk-btn--block mt-3" data-testid="update-install" onClick={() => void props.updater.install()}>
                  {state().phase === "failed" ? "Дахин оролдох" : "Татаж суулгах"}
                </button>
              </Match>
              <Match when={s("downloading")}>
                {(d) => (
                  <div class="mt-3" data-testid="update-progress">
                    <p class="text-xs font-semibold text-ink-700">Татаж байна… {downloaded(d().received, d().total)}</p>
                    <div
                      role="progressbar"
                      aria-label="Шинэ хувилбарыг татаж байна"
                      aria-valuemin={d().total ? 0 : undefined}
                      aria-valuemax={d().total ? 100 : undefined}
                      aria-valuenow={d().total ? Math.floor((100 * d().received) / d().total!) : undefined}
                      aria-valuetext={downloaded(d().received, d().total)}
                      class="mt-2 h-2 overflow-hidden rounded-full bg-surface-3"
                    >
                      <Show
                        when={d().total}
                        fallback={<div class="h-full w-1/3 animate-pulse rounded-full bg-cyan-600" />}
                      >
                        {(total) => (
                          <div
                            data-testid="update-bar"
                            class="h-full rounded-full bg-cyan-600"
                            style={{ width: `${Math.min(100, (100 * d().received) / total())}%` }}
                          />
                        )}
                      </Show>
                    </div>
                  </div>
                )}
              </Match>
              <Match when={s("installing")}>
                <p class="mt-3 flex items-center gap-2 text-xs font-semibold text-ink-700" data-testid="update-installing">
                  <Spinner /> Гарын үсэг шалгагдлаа. Суулгаж байна…
                </p>
              </Match>
              <Match when={s("installed") || s("restarting") || s("failed")?.step === "restart"}>
                <Notice
                  outcome={{ tone: "success", text: `${info().version} хувилбар суулаа. Шинэ хувилбарыг ашиглахын тулд програмыг дахин эхлүүлнэ үү.` }}
                  testid="update-installed"
                />
                <button
                  type="button"
                  class="kk-btn kk-btn--primary kk-btn--block mt-3"
                  data-testid="update-restart"
                  disabled={state().phase === "restarting"}
                  onClick={() => void props.updater.restart()}
                >
                  Програмыг дахин эхлүүлэх
                </button>
              </Match>
            </Switch>
          </Card>
        )}
      </Show>

    </div>
  );
}
