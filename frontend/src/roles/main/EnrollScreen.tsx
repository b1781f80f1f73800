import { createSignal, Show } from "solid-js";
import { errorText, invoke } from "../../platform/bridge";
import { certTitle } from "../../model/cert";
import { errorMessage, type Outcome } from "../../model/texts";
import type { CertInfo, TokenInfo } from "../../model/types";
import { Notice, PinField, Spinner, TextField } from "../../ui/Fields";

/** Enrollment with the CA: a key pair made on the token and the issued certificate written beside it. */
export function EnrollScreen(props: { token: TokenInfo; onDone: () => void }) {
  const [username, setUsername] = createSignal("");
  const [password, setPassword] = createSignal("");
  const [pin, setPin] = createSignal("");
  const [busy, setBusy] = createSignal(false);
  const [outcome, setOutcome] = createSignal<Outcome>();
  const [issued, setIssued] = createSignal<CertInfo>();

  async function submit(e: Event) {
    e.preventDefault();
    setBusy(true);
    setOutcome(undefined);
    try {
      const cert = await invoke("create_certificate", {
        token: props.token,
        pin: pin(),
        username: username(),
        password: password(),
      });
      setIssued(cert);
      setPin("");
      setPassword("");
      setOutcome({ tone: "success", text: `Гэрчилгээ токенд бичигдлээ: ${certTitle(cert)}` });
    } catch (reason) {
      setOutcome(errorMessage(errorText(reason)));
    } finally {
      setBusy(false);
    }
  }

  return (
    <form class="mt-3 rounded-card bg-surface p-4 shadow-card" onSubmit={submit} data-testid="enroll">
      <h3 class="text-sm font-bold text-ink-900">Гэрчилгээ авах</h3>
      <p class="mt-1 text-xs leading-relaxed text-ink-500">
        Гэрчилгээ олгогч байгууллагаас өгсөн нэр, нууц үгээ оруулна уу. Түлхүүр токен дотор үүснэ.
      </p>
      <TextField id="enroll-user" label="Хэрэглэгчийн нэр" value={username()} onInput={setUsername} />
      <TextField id="enroll-password" label="Нууц үг" type="password" value={password()} onInput={setPassword} />
      <PinField id="enroll-pin" label="Токены ПИН" value={pin()} onInput={setPin} />
      <Notice outcome={outcome()} testid="enroll-outcome" />
      <Show
        when={!issued()}
        fallback={<button type="button" class="kk-btn kk-btn--secondary kk-btn--block mt-4" onClick={props.onDone}>Гэрчилгээ харах</button>}
      >
        <button type="submit" class="kk-btn kk-btn--primary kk-btn--block mt-4" disabled={busy() || !username() || !password() || !pin()}>
          <Show when={busy()}><Spinner /></Show>Гэрчилгээ хүсэх
        </button>
      </Show>
    </form>
  );
}
