import { createEffect, createSignal, For, on, onMount, Show } from "solid-js";
import { errorText, invoke } from "../platform/bridge";
import { certTitle } from "../model/cert";
import { errorMessage, type Outcome } from "../model/texts";
import type { CertInfo, TokenInfo } from "../model/types";
import { Notice, Select } from "./Fields";

export interface Choice {
  token?: TokenInfo;
  cert?: CertInfo;
}

/**
 * Token and certificate selection among the tokens that are set up: the first token and its
 * first certificate are preselected.
 */
export function TokenCertPicker(props: { withCert: boolean; onChange: (choice: Choice) => void; idPrefix: string }) {
  const [tokens, setTokens] = createSignal<TokenInfo[]>([]);
  const [certs, setCerts] = createSignal<CertInfo[]>([]);
  const [tokenIndex, setTokenIndex] = createSignal(0);
  const [certIndex, setCertIndex] = createSignal(0);
  const [problem, setProblem] = createSignal<Outcome>();
  const [loading, setLoading] = createSignal(true);

  async function loadTokens() {
    setLoading(true);
    const listed = await invoke("list_tokens").catch(() => []);
    // A slot whose token was never set up holds no key to sign with: it is not offered. A token
    // whose facts cannot be read stays.
    const facts = await Promise.all(listed.map((token) => invoke("get_token_facts", { token }).catch(() => undefined)));
    setTokens(listed.filter((_, i) => facts[i]?.initialized !== false));
    setLoading(false);
  }
  onMount(loadTokens);

  createEffect(
    on([tokens, tokenIndex], async ([list, index]) => {
      setCerts([]);
      setCertIndex(0);
      setProblem(undefined);
      const token = list[index];
      if (!token || !props.withCert) return;
      try {
        setCerts(await invoke("get_certificates", { token }));
      } catch (reason) {
        setProblem(errorMessage(errorText(reason)));
      }
    }),
  );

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
    </div>
  );
}
