import { createEffect, createSignal, For, Match, on, onCleanup, onMount, Show, Switch } from "solid-js";
import { errorText, invoke, listen } from "../../platform/bridge";
import { certDate, certTitle, commonName, validity } from "../../model/cert";
import { errorMessage, type Outcome } from "../../model/texts";
import type { CertInfo, TokenFacts, TokenHealth, TokenInfo } from "../../model/types";
import { pollWhileVisible, sameJson, windowFocus } from "../../model/poll";
import { Card, Notice, Spinner } from "../../ui/Fields";
import { isUnset, tokenFacts, tokenKey } from "../../ui/token-facts";
import { PinScreen, pinTitle, type PinKind } from "./PinScreen";
import { EnrollScreen } from "./EnrollScreen";

const POLL_MS = 5000;
// Shown behind other windows: a token put in meanwhile shows at the latest when the window
// gets the focus back, which cuts the wait to what is left of POLL_MS.
const AWAY_POLL_MS = 30_000;

/** A listed token with what its information record says; `facts` is undefined until read. */
interface ListedToken {
  token: TokenInfo;
  facts?: TokenFacts;
}

/** A token that was never set up: nothing can be done with it here. */
const unset = (t: ListedToken) => isUnset(t.facts);

/** Tokens with their health, and the selected token's certificates and PIN tasks. */
export function TokensScreen() {
  // A poll that brings the same list changes nothing on screen.
  const [tokens, setTokens] = createSignal<TokenInfo[] | undefined>(undefined, { equals: sameJson });
  const [facts, setFacts] = createSignal<Record<string, TokenFacts>>({});
  const [drivers, setDrivers] = createSignal<string[]>();
  const [health, setHealth] = createSignal<TokenHealth>();
  const [open, setOpen] = createSignal<TokenInfo>();

  async function poll() {
    // Health is asked once the scan has answered: asked beside it, it would catch this poll's
    // own scan in flight and keep the "searching" spinner turning between polls.
    const list = await invoke("list_tokens").catch(() => []);
    const h = await invoke("token_health").catch(() => undefined);
    // With no token, whether any driver is installed at all tells the user what to do.
    if (list.length === 0) setDrivers(await invoke("get_available_drivers").catch(() => undefined));
    setTokens(list);
    setHealth(h);
  }
  // Each token's facts are read once, when it appears.
  createEffect(
    on(tokens, async (list) => {
      for (const token of list ?? []) {
        const key = tokenKey(token);
        if (facts()[key]) continue;
        const read = await tokenFacts(token);
        if (read) setFacts((known) => ({ ...known, [key]: read }));
      }
    }),
  );
  // Only while "main" is shown: hidden in the tray, the program stays idle.
  onMount(() => onCleanup(pollWhileVisible(document, poll, POLL_MS, { focus: windowFocus(), ms: AWAY_POLL_MS })));

  const listed = () => tokens()?.map((token) => ({ token, facts: facts()[tokenKey(token)] }));
  return (
    <Show
      when={open()}
      fallback={<TokenList tokens={listed()} health={health()} drivers={drivers()} onOpen={(item) => setOpen(item.token)} />}
    >
      {(token) => <TokenDetail item={{ token: token(), facts: facts()[tokenKey(token())] }} onBack={() => setOpen(undefined)} />}
    </Show>
  );
}

function TokenList(props: {
  tokens?: ListedToken[];
  health?: TokenHealth;
  drivers?: string[];
  onOpen: (t: ListedToken) => void;
}) {
  const noDriver = () => props.tokens?.length === 0 && props.drivers?.length === 0;
  return (
    <div data-testid="tokens-screen">
      <HealthLine health={props.health} tokens={props.tokens} noDriver={noDriver()} />
      <Switch>
        <Match when={!props.tokens}>
          <p class="mt-4 flex items-center gap-2 text-sm text-ink-700"><Spinner /> Токен хайж байна…</p>
        </Match>
        <Match when={noDriver()}>
          <Card class="mt-3" testid="no-driver">
            <h2 class="text-sm font-bold text-ink-900">Токены драйвер суулгаагүй байна</h2>
            <p class="mt-1 text-xs leading-relaxed text-ink-700">
              Токеноо ашиглахын тулд түүний үйлдвэрлэгчийн PKCS#11 драйверийг суулгана уу (токен олгосон
              байгууллагаас авна). Суулгасны дараа токеноо залгахад энд гарч ирнэ.
            </p>
          </Card>
        </Match>
        <Match when={props.tokens?.length === 0}>
          <Card class="mt-3" testid="no-tokens">
            <h2 class="text-sm font-bold text-ink-900">Токен олдсонгүй</h2>
            <p class="mt-1 text-xs leading-relaxed text-ink-700">
              Токеноо компьютерт залгана уу. Залгасны дараа энд автоматаар гарч ирнэ.
            </p>
          </Card>
        </Match>
        <Match when={props.tokens}>
          {(list) => <For each={list()}>{(item) => <TokenItem item={item} onOpen={props.onOpen} />}</For>}
        </Match>
      </Switch>
    </div>
  );
}

function TokenItem(props: { item: ListedToken; onOpen: (t: ListedToken) => void }) {
  return (
    <button
      type="button"
      data-testid="token-item"
      data-unset={unset(props.item)}
      class="mt-3 flex w-full items-center gap-3 rounded-card bg-surface p-4 text-left shadow-card outline-cyan-500 hover:bg-surface-3 focus-visible:outline-2"
      onClick={() => props.onOpen(props.item)}
    >
      <span class="kk-dot shrink-0" classList={{ "bg-success": !unset(props.item), "bg-ink-300": unset(props.item) }} />
      <span class="min-w-0 flex-1">
        <span class="block truncate text-sm font-bold text-ink-900">
          {unset(props.item) ? "Тохируулаагүй токен" : props.item.token.label}
        </span>
        <span class="block text-xs break-words text-ink-700">
          {unset(props.item)
            ? "Энэ үүрэнд токен тохируулаагүй тул ашиглах боломжгүй."
            : `${props.item.token.manufacturer} · ${props.item.token.model} · ${props.item.token.serial}`}
        </span>
      </span>
      <span class="text-ink-400" aria-hidden="true">›</span>
    </button>
  );
}

/** A driver's failure during the scan: what it means for the user, its own words below. */
const driverTrouble = (text: string): Outcome => ({
  tone: "warn",
  text: "Токены драйверийн нэг нь алдаа мэдээллээ. Токен тань энд харагдахгүй бол токеноо салгаад дахин залгах, эсвэл драйвераа дахин суулгана уу.",
  detail: text,
});

function HealthLine(props: { health?: TokenHealth; tokens?: ListedToken[]; noDriver: boolean }) {
  const ready = () => (props.tokens ?? []).some((t) => !unset(t));
  return (
    <div class="flex flex-wrap gap-2" data-testid="token-health">
      <Switch>
        <Match when={props.health?.stalled}>
          <span class="kk-chip bg-danger-bg text-danger"><span class="kk-dot bg-danger" />Драйвер хариу өгөхгүй байна</span>
        </Match>
        <Match when={props.noDriver}>
          <span class="kk-chip bg-warn-bg text-warn"><span class="kk-dot bg-warn" />Драйвер суулгаагүй</span>
        </Match>
        <Match when={props.health?.scanning}>
          <span class="kk-chip bg-surface-3 text-ink-700"><Spinner />Хайж байна</span>
        </Match>
        <Match when={props.health && ready()}>
          <span class="kk-chip bg-success-bg text-success"><span class="kk-dot bg-success" />Бэлэн</span>
        </Match>
        <Match when={props.health}>
          <span class="kk-chip bg-surface-3 text-ink-700"><span class="kk-dot bg-ink-300" />Токен залгаагүй</span>
        </Match>
      </Switch>
      <Show when={props.health?.last_error}>
        {(text) => (
          <div class="w-full">
            <Notice outcome={driverTrouble(text())} testid="driver-error" />
          </div>
        )}
      </Show>
    </div>
  );
}

type View = { kind: "certs" } | { kind: "pin"; pin: PinKind } | { kind: "enroll" };

function TokenDetail(props: { item: ListedToken; onBack: () => void }) {
  const token = () => props.item.token;
  const [view, setView] = createSignal<View>({ kind: "certs" });
  const [certs, setCerts] = createSignal<CertInfo[]>();
  const [problem, setProblem] = createSignal<Outcome>();

  async function load() {
    if (unset(props.item)) return;
    setProblem(undefined);
    try {
      setCerts(await invoke("get_certificates", { token: token() }));
    } catch (reason) {
      setCerts([]);
      setProblem(errorMessage(errorText(reason)));
    }
  }
  onMount(() => {
    void load();
    // An enrollment from a web page wrote a certificate: reread this token's list.
    onCleanup(listen("certs-changed", (cert) => cert?.slot_id === token().slot_id && void load()));
  });

  const back = () => (view().kind === "certs" ? props.onBack() : setView({ kind: "certs" }));

  return (
    <div data-testid="token-detail">
      <div class="flex items-center gap-2">
        <button type="button" class="kk-btn kk-btn--ghost shrink-0 px-3 py-2 text-xs" onClick={back} data-testid="back">
          ‹ Буцах
        </button>
        <h2 class="min-w-0 truncate text-sm font-extrabold text-ink-900" data-testid="detail-title">
          <Switch fallback={token().label}>
            <Match when={unset(props.item)}>Тохируулаагүй токен</Match>
            <Match when={view().kind === "pin" && (view() as { pin: PinKind }).pin}>{(kind) => pinTitle(kind())}</Match>
            <Match when={view().kind === "enroll"}>Гэрчилгээ авах</Match>
          </Switch>
        </h2>
      </div>
      <Show when={view().kind === "certs"}>
        <p class="mt-2 text-xs break-words text-ink-700" data-testid="token-serial">
          {token().manufacturer} · {token().model} · {token().serial}
        </p>
      </Show>
      <Switch>
        <Match when={unset(props.item)}>
          <Card class="mt-3" testid="token-unset">
            <p class="text-xs leading-relaxed text-ink-900">
              Энэ үүрэнд токен тохируулаагүй (эхлүүлээгүй) байна: түүнд ПИН, гэрчилгээ алга тул энд ашиглах боломжгүй.
              Токеноо олгосон байгууллагаар тохируулуулна уу, эсвэл өөр токеноо сонгоно уу.
            </p>
          </Card>
        </Match>
        <Match when={view().kind === "certs"}>
          <Notice outcome={problem()} testid="certs-error" />
          <Show when={certs()} fallback={<p class="mt-3 flex items-center gap-2 text-sm text-ink-700"><Spinner /> Гэрчилгээ уншиж байна…</p>}>
            <For each={certs()} fallback={<p class="mt-3 text-sm text-ink-700" data-testid="no-certs">Энэ токенд гэрчилгээ алга.</p>}>
              {(cert) => <CertCard cert={cert} />}
            </For>
          </Show>
          <div class="mt-4 grid grid-cols-2 gap-2">
            <button type="button" class="kk-btn kk-btn--secondary px-2 text-xs" onClick={() => setView({ kind: "pin", pin: "change" })} data-testid="open-pin-change">ПИН солих</button>
            <button type="button" class="kk-btn kk-btn--secondary px-2 text-xs" onClick={() => setView({ kind: "pin", pin: "unblock" })} data-testid="open-pin-unblock">ПИН тайлах</button>
            <button type="button" class="kk-btn kk-btn--secondary px-2 text-xs" onClick={() => setView({ kind: "pin", pin: "so" })} data-testid="open-pin-so">SO ПИН солих</button>
            <button type="button" class="kk-btn kk-btn--secondary px-2 text-xs" onClick={() => setView({ kind: "enroll" })} data-testid="open-enroll">Гэрчилгээ авах</button>
          </div>
        </Match>
        <Match when={view().kind === "pin" && (view() as { pin: PinKind }).pin}>
          {(pin) => <PinScreen token={token()} facts={props.item.facts} kind={pin()} />}
        </Match>
        <Match when={view().kind === "enroll"}>
          <EnrollScreen token={token()} onDone={() => { setView({ kind: "certs" }); void load(); }} />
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
