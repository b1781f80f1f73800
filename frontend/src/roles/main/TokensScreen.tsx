import { createSignal, For, Match, onCleanup, onMount, Show, Switch } from "solid-js";
import { errorText, invoke, listen } from "../../platform/bridge";
import { certDate, certTitle, commonName, validity } from "../../model/cert";
import { errorMessage, type Outcome } from "../../model/texts";
import type { CertInfo, TokenHealth, TokenInfo } from "../../model/types";
import { pollWhileVisible, sameJson, windowFocus } from "../../model/poll";
import { Card, Notice, Spinner } from "../../ui/Fields";
import { PinScreen, type PinKind } from "./PinScreen";
import { EnrollScreen } from "./EnrollScreen";

const POLL_MS = 5000;
// Shown behind other windows: a token put in meanwhile shows at the latest when the window
// gets the focus back, which cuts the wait to what is left of POLL_MS.
const AWAY_POLL_MS = 30_000;

/** Tokens with their health, and the selected token's certificates and PIN tasks. */
export function TokensScreen() {
  // A poll that brings the same list changes nothing on screen.
  const [tokens, setTokens] = createSignal<TokenInfo[] | undefined>(undefined, { equals: sameJson });
  const [health, setHealth] = createSignal<TokenHealth>();
  const [cardPresent, setCardPresent] = createSignal<boolean>();
  const [open, setOpen] = createSignal<TokenInfo>();

  async function poll() {
    // Health is asked once the scan has answered: asked beside it, it would catch this poll's
    // own scan in flight and keep the "searching" spinner turning between polls.
    const list = await invoke("list_tokens").catch(() => []);
    const h = await invoke("token_health").catch(() => undefined);
    setTokens(list);
    setHealth(h);
  }
  // Only while "main" is shown: hidden in the tray, the program stays idle.
  onMount(() => {
    // The native side answers card presence with a constant: asked once, not every poll.
    void invoke("get_card_present").then(setCardPresent, () => {});
    onCleanup(pollWhileVisible(document, poll, POLL_MS, { focus: windowFocus(), ms: AWAY_POLL_MS }));
  });

  return (
    <Show when={open()} fallback={<TokenList tokens={tokens()} health={health()} cardPresent={cardPresent()} onOpen={setOpen} />}>
      {(token) => <TokenDetail token={token()} onBack={() => setOpen(undefined)} />}
    </Show>
  );
}

function TokenList(props: {
  tokens?: TokenInfo[];
  health?: TokenHealth;
  cardPresent?: boolean;
  onOpen: (t: TokenInfo) => void;
}) {
  return (
    <div data-testid="tokens-screen">
      <HealthLine health={props.health} cardPresent={props.cardPresent} />
      <Show when={props.tokens} fallback={<p class="mt-4 flex items-center gap-2 text-sm text-ink-500"><Spinner /> Токен хайж байна…</p>}>
        {(list) => (
          <For
            each={list()}
            fallback={
              <Card class="mt-3" testid="no-tokens">
                <h2 class="text-sm font-bold text-ink-900">Токен олдсонгүй</h2>
                <p class="mt-1 text-xs leading-relaxed text-ink-500">
                  Токеноо компьютерт залгана уу. Залгасны дараа энд автоматаар гарч ирнэ.
                </p>
              </Card>
            }
          >
            {(token) => (
              <button
                type="button"
                data-testid="token-item"
                class="mt-3 flex w-full items-center gap-3 rounded-card bg-surface p-4 text-left shadow-card outline-cyan-500 hover:bg-surface-3 focus-visible:outline-2"
                onClick={() => props.onOpen(token)}
              >
                <span class="kk-dot shrink-0 bg-success" />
                <span class="min-w-0 flex-1">
                  <span class="block truncate text-sm font-bold text-ink-900">{token.label}</span>
                  <span class="block truncate text-xs text-ink-500">
                    {token.manufacturer} · {token.model} · {token.serial}
                  </span>
                </span>
                <span class="text-ink-400" aria-hidden="true">›</span>
              </button>
            )}
          </For>
        )}
      </Show>
    </div>
  );
}

function HealthLine(props: { health?: TokenHealth; cardPresent?: boolean }) {
  return (
    <div class="flex flex-wrap gap-2" data-testid="token-health">
      <Switch>
        <Match when={props.health?.stalled}>
          <span class="kk-chip bg-danger-bg text-danger"><span class="kk-dot bg-danger" />Драйвер хариу өгөхгүй байна</span>
        </Match>
        <Match when={props.health?.scanning}>
          <span class="kk-chip bg-surface-3 text-ink-700"><Spinner />Хайж байна</span>
        </Match>
        <Match when={props.health}>
          <span class="kk-chip bg-success-bg text-success"><span class="kk-dot bg-success" />Бэлэн</span>
        </Match>
      </Switch>
      <Show when={props.cardPresent !== undefined}>
        <span class="kk-chip bg-surface-3 text-ink-700" data-testid="card-present">
          {props.cardPresent ? "Карт уншигчид байна" : "Карт уншигч хоосон"}
        </span>
      </Show>
      <Show when={props.health?.last_error}>
        {(text) => <p class="w-full truncate text-xs text-warn" title={text()}>Драйверийн алдаа: {text()}</p>}
      </Show>
    </div>
  );
}

type View = { kind: "certs" } | { kind: "pin"; pin: PinKind } | { kind: "enroll" };

function TokenDetail(props: { token: TokenInfo; onBack: () => void }) {
  const [view, setView] = createSignal<View>({ kind: "certs" });
  const [certs, setCerts] = createSignal<CertInfo[]>();
  const [problem, setProblem] = createSignal<Outcome>();

  async function load() {
    setProblem(undefined);
    try {
      setCerts(await invoke("get_certificates", { token: props.token }));
    } catch (reason) {
      setCerts([]);
      setProblem(errorMessage(errorText(reason)));
    }
  }
  onMount(() => {
    void load();
    // An enrollment from a web page wrote a certificate: reread this token's list.
    onCleanup(listen("certs-changed", (cert) => cert?.slot_id === props.token.slot_id && void load()));
  });

  const back = () => (view().kind === "certs" ? props.onBack() : setView({ kind: "certs" }));

  return (
    <div data-testid="token-detail">
      <button type="button" class="kk-btn kk-btn--ghost px-3 py-2 text-xs" onClick={back} data-testid="back">
        ‹ Буцах
      </button>
      <h2 class="mt-3 truncate text-base font-extrabold text-ink-900">{props.token.label}</h2>
      <p class="text-xs text-ink-500">{props.token.manufacturer} · {props.token.serial}</p>
      <Switch>
        <Match when={view().kind === "certs"}>
          <Notice outcome={problem()} testid="certs-error" />
          <Show when={certs()} fallback={<p class="mt-3 flex items-center gap-2 text-sm text-ink-500"><Spinner /> Гэрчилгээ уншиж байна…</p>}>
            <For each={certs()} fallback={<p class="mt-3 text-sm text-ink-500" data-testid="no-certs">Энэ токенд гэрчилгээ алга.</p>}>
              {(cert) => <CertCard cert={cert} />}
            </For>
          </Show>
          <div class="mt-4 grid grid-cols-2 gap-2">
            <button type="button" class="kk-btn kk-btn--secondary px-2 text-xs" onClick={() => setView({ kind: "pin", pin: "change" })}>ПИН солих</button>
            <button type="button" class="kk-btn kk-btn--secondary px-2 text-xs" onClick={() => setView({ kind: "pin", pin: "unblock" })}>ПИН тайлах</button>
            <button type="button" class="kk-btn kk-btn--secondary px-2 text-xs" onClick={() => setView({ kind: "pin", pin: "so" })}>SO ПИН солих</button>
            <button type="button" class="kk-btn kk-btn--secondary px-2 text-xs" onClick={() => setView({ kind: "enroll" })}>Гэрчилгээ авах</button>
          </div>
        </Match>
        <Match when={view().kind === "pin" && (view() as { pin: PinKind }).pin}>
          {(pin) => <PinScreen token={props.token} kind={pin()} />}
        </Match>
        <Match when={view().kind === "enroll"}>
          <EnrollScreen token={props.token} onDone={() => { setView({ kind: "certs" }); void load(); }} />
        </Match>
      </Switch>
    </div>
  );
}

const VALIDITY = {
  valid: ["bg-success-bg text-success", "Хүчинтэй"],
  expired: ["bg-danger-bg text-danger", "Хугацаа дууссан"],
  not_yet: ["bg-warn-bg text-warn", "Хүчинтэй болоогүй"],
  unknown: ["bg-surface-3 text-ink-700", "Хугацаа тодорхойгүй"],
} as const;

function CertCard(props: { cert: CertInfo }) {
  const [outcome, setOutcome] = createSignal<Outcome>();
  const [checking, setChecking] = createSignal(false);
  const state = () => VALIDITY[validity(props.cert)];

  async function check() {
    setChecking(true);
    setOutcome(undefined);
    try {
      await invoke("check_revocation", { cert: props.cert });
      setOutcome({ tone: "success", text: "Гэрчилгээ хүчинтэй, хүчингүй болгогдоогүй байна." });
    } catch (reason) {
      setOutcome(errorMessage(errorText(reason)));
    } finally {
      setChecking(false);
    }
  }
  async function view() {
    try {
      await invoke("open_cert_viewer", { rawDer: props.cert.raw_der });
    } catch (reason) {
      setOutcome(errorMessage(errorText(reason)));
    }
  }

  return (
    <Card class="mt-3" testid="cert-item">
      <div class="flex items-start justify-between gap-2">
        <h3 class="min-w-0 truncate text-sm font-bold text-ink-900">{certTitle(props.cert)}</h3>
        <span class={`kk-chip shrink-0 px-2 py-1 text-[11px] ${state()[0]}`}>{state()[1]}</span>
      </div>
      <dl class="mt-2 grid grid-cols-[auto_1fr] gap-x-2 gap-y-0.5 text-xs text-ink-700">
        <dt class="text-ink-400">Олгосон</dt>
        <dd class="truncate">{commonName(props.cert.issuer)}</dd>
        <dt class="text-ink-400">Хүчинтэй</dt>
        <dd class="truncate">{certDate(props.cert.not_before)} — {certDate(props.cert.not_after)}</dd>
        <dt class="text-ink-400">Сериал</dt>
        <dd class="truncate font-mono">{props.cert.serial_number}</dd>
      </dl>
      <div class="mt-3 flex gap-2">
        <button type="button" class="kk-btn kk-btn--ghost flex-1 px-2 py-2.5 text-xs" onClick={view}>Харах</button>
        <button type="button" class="kk-btn kk-btn--ghost flex-1 px-2 py-2.5 text-xs" disabled={checking()} onClick={check} data-testid="check-revocation">
          <Show when={checking()}><Spinner /></Show>Хүчинтэй эсэх
        </button>
      </div>
      <Notice outcome={outcome()} testid="cert-outcome" />
    </Card>
  );
}
