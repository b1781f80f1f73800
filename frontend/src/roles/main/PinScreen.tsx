import { createSignal, Show } from "solid-js";
import { errorText, invoke } from "../../platform/bridge";
import { errorMessage, pinLengthFits, pinLengthRule, pinOutcome, type Outcome } from "../../model/texts";
import type { PinStatus, TokenFacts, TokenInfo } from "../../model/types";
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

/** The title of a PIN task, for the view's header. */
export const pinTitle = (kind: PinKind) => FORMS[kind].title;

/**
 * One of the three PIN tasks, with the token's outcome explained. The token's length rule is
 * stated, and a new code outside it is refused here before the token sees it.
 */
export function PinScreen(props: { token: TokenInfo; facts?: TokenFacts; kind: PinKind }) {
  const form = () => FORMS[props.kind];
  const [oldValue, setOld] = createSignal("");
  const [newValue, setNew] = createSignal("");
  const [repeat, setRepeat] = createSignal("");
  const [outcome, setOutcome] = createSignal<Outcome>();
  const [busy, setBusy] = createSignal(false);
  const mismatch = () => repeat() !== "" && repeat() !== newValue();
  // The SO PIN's rule is the token's own; only the user PIN's lengths are in its record.
  const rule = () => (props.kind === "so" ? undefined : pinLengthRule(props.facts?.min_pin_len, props.facts?.max_pin_len));
  const outOfRule = () =>
    props.kind !== "so" && newValue() !== "" && !pinLengthFits(newValue(), props.facts?.min_pin_len, props.facts?.max_pin_len);

  async function submit(e: Event) {
    e.preventDefault();
    if (mismatch() || outOfRule() || !oldValue() || !newValue()) return;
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
    <form class="mt-2 rounded-card bg-surface px-4 pt-3 pb-4 shadow-card" onSubmit={submit} data-testid={`pin-${props.kind}`}>
      <p class="text-[11px] leading-snug text-ink-700">
        {form().hint}
        <Show when={rule()}>
          {(text) => (
            <>
              {" "}
              <strong class="font-semibold text-ink-900" data-testid="pin-rule">{text()}</strong>
            </>
          )}
        </Show>
      </p>
      <PinField id="pin-old" label={form().oldLabel} value={oldValue()} onInput={setOld} autofocus compact />
      <PinField id="pin-new" label={form().newLabel} value={newValue()} onInput={setNew} error={outOfRule()} compact />
      <Show when={outOfRule() && rule()}>{(text) => <p class="kk-err" data-testid="pin-length-error">{text()}</p>}</Show>
      <PinField id="pin-repeat" label="Шинэ кодыг давтах" value={repeat()} onInput={setRepeat} error={mismatch()} compact />
      <Show when={mismatch()}>
        <p class="kk-err" data-testid="pin-mismatch">Шинэ код таарахгүй байна. Хоёр талбарт ижил код оруулна уу.</p>
      </Show>
      <Notice outcome={outcome()} testid="pin-outcome" />
      <button type="submit" class="kk-btn kk-btn--primary kk-btn--block mt-3" data-testid="pin-save" disabled={busy() || mismatch() || outOfRule() || !oldValue() || !newValue() || repeat() !== newValue()}>
        <Show when={busy()}><Spinner /></Show>Хадгалах
      </button>
    </form>
  );
}
