import { createResource, createSignal, Show } from "solid-js";
import { errorText, invoke } from "../../platform/bridge";
import { certTitle } from "../../model/cert";
import { enrollmentGaps, errorMessage, type Outcome } from "../../model/texts";
import type { CertInfo, TokenInfo } from "../../model/types";
import { Card, Notice, PinField, Spinner, TextField } from "../../ui/Fields";

/**
 * Enrollment with the CA: a key pair made on the token and the issued certificate written beside
 * it. Offered only where the installation names the CA's endpoint and the client identity: the
 * form is not shown, and no key is made, before both are there.
 */
export function EnrollScreen(props: { token: TokenInfo; onDone: () => void }) {
  const [setup] = createResource(() => invoke("get_enrollment_setup").catch(() => undefined));
  return (
    <Show when={!setup.loading} fallback={<p class="mt-3 flex items-center gap-2 text-sm text-ink-700"><Spinner /> Тохиргоо уншиж байна…</p>}>
      <Show
        when={setup() && enrollmentGaps(setup()!).length === 0}
        fallback={
          <Card class="mt-3" testid="enroll-unavailable">
            <p class="text-xs leading-relaxed text-ink-900">
              Энэ компьютерийн KavrelKey-ийн тохиргоонд гэрчилгээ авахад шаардлагатай зүйл алга:
            </p>
            <ul class="mt-1 list-disc pl-5 text-xs leading-relaxed text-ink-900" data-testid="enroll-missing">
              {(setup() ? enrollmentGaps(setup()!) : ["тохиргоог уншиж чадсангүй"]).map((gap) => <li>{gap}</li>)}
            </ul>
            <p class="mt-2 text-xs leading-relaxed text-ink-700">
              Токенд түлхүүр үүсгээгүй. Системийн администратортаа хандаж тохиргоог гүйцээлгэнэ үү.
            </p>
          </Card>
        }
      >
        <EnrollForm token={props.token} onDone={props.onDone} />
      </Show>
    </Show>
  );
}

function EnrollForm(props: { token: TokenInfo; onDone: () => void }) {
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
    <form class="mt-2 rounded-card bg-surface p-4 shadow-card" onSubmit={submit} data-testid="enroll">
      <p class="text-xs leading-relaxed text-ink-500">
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
