import { createSignal, Show } from "solid-js";
import { errorText, invoke } from "../../platform/bridge";
import { errorMessage, pinOutcome, type Outcome } from "../../model/texts";
import type { PinStatus, TokenInfo } from "../../model/types";
import { Notice, PinField, Spinner } from "../../ui/Fields";

export type PinKind = "change" | "unblock" | "so";

interface PinForm {
  title: string;
  oldLabel: string;
  newLabel: string;
  hint: string;
  /** The form's command, with the old and the new code under its own argument keys. */
  send: (token: TokenInfo, oldValue: string, newValue: string) => Promise<PinStatus>;
}

const FORMS: Record<PinKind, PinForm> = {
  change: {
    title: "ПИН код солих",
    oldLabel: "Одоогийн ПИН",
    newLabel: "Шинэ ПИН",
    hint: "Буруу ПИН олон удаа оруулбал токен ПИН-ийг түгжинэ.",
    send: (token, oldPin, newPin) => invoke("change_pin", { token, oldPin, newPin }),
  },
  unblock: {
    title: "ПИН түгжээ тайлах",
    oldLabel: "PUK код",
    newLabel: "Шинэ ПИН",
    hint: "PUK кодыг токен олгосон байгууллагаас авна. PUK буруу олон удаа оруулбал бүр түгжигдэнэ.",
    send: (token, puk, newPin) => invoke("unblock_pin", { token, puk, newPin }),
  },
  so: {
    title: "SO ПИН солих",
    oldLabel: "Одоогийн SO ПИН",
    newLabel: "Шинэ SO ПИН",
    hint: "Аюулгүй байдлын ажилтны (SO) ПИН нь PUK-тэй ижил үүрэгтэй.",
    send: (token, oldSoPin, newSoPin) => invoke("change_so_pin", { token, oldSoPin, newSoPin }),
  },
};

/** One of the three PIN tasks, with the token's outcome explained. */
export function PinScreen(props: { token: TokenInfo; kind: PinKind }) {
  const form = () => FORMS[props.kind];
  const [oldValue, setOld] = createSignal("");
  const [newValue, setNew] = createSignal("");
  const [repeat, setRepeat] = createSignal("");
  const [outcome, setOutcome] = createSignal<Outcome>();
  const [busy, setBusy] = createSignal(false);
  const mismatch = () => repeat() !== "" && repeat() !== newValue();

  async function submit(e: Event) {
    e.preventDefault();
    if (mismatch() || !oldValue() || !newValue()) return;
    setBusy(true);
    setOutcome(undefined);
    try {
      const status = await form().send(props.token, oldValue(), newValue());
      setOutcome(pinOutcome(status));
      if (status === "success") {
        setOld("");
        setNew("");
        setRepeat("");
      }
    } catch (reason) {
      setOutcome(errorMessage(errorText(reason)));
    } finally {
      setBusy(false);
    }
  }

  return (
    <form class="mt-3 rounded-card bg-surface p-4 shadow-card" onSubmit={submit} data-testid={`pin-${props.kind}`}>
      <h3 class="text-sm font-bold text-ink-900">{form().title}</h3>
      <p class="mt-1 text-xs leading-relaxed text-ink-500">{form().hint}</p>
      <PinField id="pin-old" label={form().oldLabel} value={oldValue()} onInput={setOld} autofocus />
      <PinField id="pin-new" label={form().newLabel} value={newValue()} onInput={setNew} />
      <PinField id="pin-repeat" label="Шинэ кодыг давтах" value={repeat()} onInput={setRepeat} error={mismatch()} />
      <Show when={mismatch()}>
        <p class="kk-err">Шинэ код таарахгүй байна.</p>
      </Show>
      <Notice outcome={outcome()} testid="pin-outcome" />
      <button type="submit" class="kk-btn kk-btn--primary kk-btn--block mt-4" disabled={busy() || mismatch() || !oldValue() || !newValue() || repeat() !== newValue()}>
        <Show when={busy()}><Spinner /></Show>Хадгалах
      </button>
    </form>
  );
}
