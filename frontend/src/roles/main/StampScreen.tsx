import { createResource, createSignal, For, onMount, Show } from "solid-js";
import { errorText, invoke } from "../../platform/bridge";
import { IMAGE_FILTER, pickFile } from "../../platform/shell";
import { DEFAULT_STAMP_PATH } from "../../platform/assets";
import { errorMessage, type Outcome } from "../../model/texts";
import { Card, Notice, Spinner } from "../../ui/Fields";

/** The saved stamp image and the fonts that can write Mongolian Cyrillic. */
export function StampScreen() {
  const [stamp, setStamp] = createSignal<string | null>();
  const [outcome, setOutcome] = createSignal<Outcome>();
  const [fonts] = createResource(() => invoke("get_fonts").catch(() => []));

  const reload = async () => setStamp(await invoke("get_stamp").catch(() => null));
  onMount(reload);

  async function choose() {
    setOutcome(undefined);
    try {
      const path = await pickFile("Тамганы зураг", [IMAGE_FILTER]);
      if (!path) return;
      await invoke("save_stamp", { srcPath: path });
      await reload();
      setOutcome({ tone: "success", text: "Тамга хадгалагдлаа." });
    } catch (reason) {
      setOutcome(errorMessage(errorText(reason)));
    }
  }
  async function clear() {
    setOutcome(undefined);
    try {
      await invoke("clear_stamp");
      await reload();
    } catch (reason) {
      setOutcome(errorMessage(errorText(reason)));
    }
  }

  return (
    <div data-testid="stamp-screen">
      <Card>
        <h2 class="text-sm font-bold text-ink-900">Тамга</h2>
        <p class="mt-1 text-xs text-ink-500">PDF-д гарын үсэг зурахад энэ зургийг тамга болгон дарна.</p>
        <div class="mt-3 grid h-28 place-items-center rounded-lg bg-surface-3" data-testid="stamp-preview">
          <Show when={stamp()} fallback={<img src={DEFAULT_STAMP_PATH} alt="Үндсэн тамга" class="max-h-24 max-w-full object-contain" data-testid="default-stamp" />}>
            {(src) => <img src={src()} alt="Хадгалсан тамга" class="max-h-24 max-w-full object-contain" />}
          </Show>
        </div>
        <Show when={stamp() === null}>
          <p class="mt-2 text-xs leading-snug text-ink-700" data-testid="stamp-default-note">
            Тамга хадгалаагүй тул PDF-д энэ үндсэн тамгыг дарна. Өөрийн тамгыг ашиглах бол зураг сонгоно уу.
          </p>
        </Show>
        <div class="mt-3 flex gap-2">
          <button type="button" class="kk-btn kk-btn--primary flex-1" onClick={choose} data-testid="stamp-choose">Зураг сонгох</button>
          <button type="button" class="kk-btn kk-btn--secondary" disabled={!stamp()} onClick={clear} data-testid="stamp-clear">Устгах</button>
        </div>
        <Notice outcome={outcome()} testid="stamp-outcome" />
      </Card>
      <Card class="mt-3" testid="fonts">
        <h2 class="text-sm font-bold text-ink-900">Монгол кирилл бичдэг фонтууд</h2>
        <Show when={!fonts.loading} fallback={<p class="mt-2 flex items-center gap-2 text-xs text-ink-500"><Spinner />Фонт хайж байна…</p>}>
          <ul class="mt-2 flex flex-wrap gap-1.5">
            <For each={fonts()} fallback={<li class="text-xs text-ink-500">Ө, Ү үсэг бичдэг фонт олдсонгүй.</li>}>
              {(name) => <li class="kk-chip bg-surface-3 px-2.5 py-1 text-[11px] text-ink-700" data-testid="font">{name}</li>}
            </For>
          </ul>
        </Show>
      </Card>
    </div>
  );
}
