import { createEffect, createMemo, createSignal, For, on, onMount, Show } from "solid-js";
import { errorText, invoke } from "../platform/bridge";
import { certTitle } from "../model/cert";
import { serialsMatch } from "../model/popup-texts";
import { errorMessage, type Outcome } from "../model/texts";
import type { CertInfo, TokenInfo } from "../model/types";
import { Notice, Select } from "./Fields";
import { isUnset, tokenFacts } from "./token-facts";

export interface Choice {
  token?: TokenInfo;
  cert?: CertInfo;
}

/**
 * Token and certificate selection among the tokens that are set up: the first token and its first
 * certificate are preselected, or the certificate whose serial number is `wantSerial` (with a
 * warning when the token has none). `compact` shows a lone token as a line rather than a list of one.
 */
export function TokenCertPicker(props: {
  withCert: boolean;
  onChange: (choice: Choice) => void;
  idPrefix: string;
  wantSerial?: string | null;
  compact?: boolean;
}) {
  const [tokens, setTokens] = createSignal<TokenInfo[]>([]);
  const [certs, setCerts] = createSignal<CertInfo[]>([]);
  const [tokenIndex, setTokenIndex] = createSignal(0);
  const [certIndex, setCertIndex] = createSignal(0);
  const [problem, setProblem] = createSignal<Outcome>();
  const [loading, setLoading] = createSignal(true);
  const [certsRead, setCertsRead] = createSignal(false);

  async function loadTokens() {
    setLoading(true);
    const listed = await invoke("list_tokens").catch(() => []);
    // A slot whose token was never set up holds no key to sign with: it is not offered. A token
    // whose facts cannot be read stays.
    const facts = await Promise.all(listed.map((token) => tokenFacts(token)));
    setTokens(listed.filter((_, i) => !isUnset(facts[i])));
    setLoading(false);
  }
  onMount(loadTokens);

  createEffect(
    on([tokens, tokenIndex], async ([list, index]) => {
      setCerts([]);
      setCertIndex(0);
      setCertsRead(false);
      setProblem(undefined);
      const token = list[index];
      if (!token || !props.withCert) return;
      try {
        setCerts(await invoke("get_certificates", { token }));
        setCertsRead(true);
      } catch (reason) {
        setProblem(errorMessage(errorText(reason)));
      }
    }),
  );

  // The wanted certificate, once this token's list and the wanted serial are both known.
  const wanted = createMemo(() => (props.wantSerial ? certs().findIndex((c) => serialsMatch(c.serial_number, props.wantSerial!)) : -1));
  createEffect(() => {
    if (wanted() >= 0) setCertIndex(wanted());
  });
  const wantedMissing = () => props.withCert && !!props.wantSerial && certsRead() && wanted() < 0;

  createEffect(() => props.onChange({ token: tokens()[tokenIndex()], cert: props.withCert ? certs()[certIndex()] : undefined }));

  return (
    <div>
      <Show
        when={tokens().length > 0}
        fallback={
          <div class="mt-3 flex items-center justify-between gap-2 rounded-lg bg-warn-bg px-3 py-2 text-xs font-semibold text-warn">
            <span data-testid={`${props.idPrefix}-no-token`}>{loading() ? "Токен хайж байна…" : "Токен олдсонгүй. Токеноо залгана уу."}</span>
            <button type="button" class="kk-btn kk-btn--ghost px-3 py-2 text-xs" onClick={loadTokens}>
              Дахин хайх
            </button>
          </div>
        }
      >
        <Show
          when={!props.compact || tokens().length > 1}
          fallback={
            <p class="flex gap-1 text-xs text-ink-700">
              <span class="font-semibold">Токен:</span>
              <span class="truncate text-ink-900" data-testid={`${props.idPrefix}-token`}>
                {tokens()[0].label} · {tokens()[0].serial}
              </span>
            </p>
          }
        >
          <Select label="Токен" id={`${props.idPrefix}-token`} onChange={(e) => setTokenIndex(Number(e.currentTarget.value))}>
            <For each={tokens()}>
              {(t, i) => (
                <option value={i()} selected={i() === tokenIndex()}>
                  {t.label}
                </option>
              )}
            </For>
          </Select>
          <Show when={tokens()[tokenIndex()]}>
            {(t) => (
              <p class="mt-1 ml-0.5 text-[11px] break-words text-ink-700" data-testid={`${props.idPrefix}-token-serial`}>
                Сериал: <span class="font-mono">{t().serial}</span>
              </p>
            )}
          </Show>
        </Show>
        <Show when={props.withCert}>
          <Select label="Гэрчилгээ" id={`${props.idPrefix}-cert`} onChange={(e) => setCertIndex(Number(e.currentTarget.value))}>
            <For each={certs()} fallback={<option value="">Гэрчилгээ алга</option>}>
              {(c, i) => (
                <option value={i()} selected={i() === certIndex()}>
                  {certTitle(c)}
                </option>
              )}
            </For>
          </Select>
        </Show>
      </Show>
      <Notice outcome={problem()} testid={`${props.idPrefix}-cert-error`} />
      <Show when={wantedMissing()}>
        <Notice
          outcome={{ tone: "warn", text: `Хүсэлтэд заасан гэрчилгээ (серийн дугаар ${props.wantSerial}) энэ токенд алга. Тэр гэрчилгээтэй токеноо залгаж сонгоно уу.` }}
          testid={`${props.idPrefix}-serial-warning`}
        />
      </Show>
    </div>
  );
}
