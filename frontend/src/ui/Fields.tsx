import { createSignal, type JSX, Show, splitProps } from "solid-js";
import type { Outcome } from "../model/texts";

/**
 * A PIN entry. Its value lives only in the caller's signal: it is never written to storage,
 * never logged, and the browser is asked not to remember it.
 */
export function PinField(props: {
  label: string;
  value: string;
  onInput: (value: string) => void;
  error?: boolean;
  id: string;
  autofocus?: boolean;
  /** Closer to the field above and a little lower, for forms that must fit the window without scrolling. */
  compact?: boolean;
}) {
  const [shown, setShown] = createSignal(false);
  return (
    <div classList={{ "mt-3": !props.compact, "mt-2": !!props.compact }}>
      <label class="kk-label" classList={{ "mb-1": !!props.compact }} for={props.id}>
        {props.label}
      </label>
      <div class="kk-field" classList={{ "kk-field--error": !!props.error, "h-10": !!props.compact }}>
        <input
          id={props.id}
          data-testid={props.id}
          type={shown() ? "text" : "password"}
          autocomplete="off"
          spellcheck={false}
          ref={(el) => props.autofocus && queueMicrotask(() => el.focus())}
          value={props.value}
          onInput={(e) => props.onInput(e.currentTarget.value)}
        />
        <button
          type="button"
          class="kk-eye"
          tabindex={-1}
          aria-label={shown() ? "Нуух" : "Харах"}
          onClick={() => setShown(!shown())}
        >
          <EyeIcon open={shown()} />
        </button>
      </div>
    </div>
  );
}

function EyeIcon(props: { open: boolean }) {
  return (
    <svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" stroke-width="2" aria-hidden="true">
      <path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12Z" />
      <circle cx="12" cy="12" r="3" />
      <Show when={!props.open}>
        <path d="M4 4l16 16" />
      </Show>
    </svg>
  );
}

export function TextField(props: {
  label: string;
  value: string;
  onInput: (value: string) => void;
  id: string;
  type?: string;
}) {
  return (
    <div class="mt-3">
      <label class="kk-label" for={props.id}>
        {props.label}
      </label>
      <div class="kk-field">
        <input
          id={props.id}
          data-testid={props.id}
          type={props.type ?? "text"}
          autocomplete="off"
          value={props.value}
          onInput={(e) => props.onInput(e.currentTarget.value)}
        />
      </div>
    </div>
  );
}

export function Select(
  props: { label: string; id: string; children: JSX.Element } & JSX.SelectHTMLAttributes<HTMLSelectElement>,
) {
  const [own, rest] = splitProps(props, ["label", "id", "children"]);
  return (
    <div class="mt-3">
      <label class="kk-label" for={own.id}>
        {own.label}
      </label>
      <div class="kk-field">
        <select id={own.id} data-testid={own.id} {...rest}>
          {own.children}
        </select>
        <svg class="pointer-events-none shrink-0 text-ink-700" viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" stroke-width="2.2" aria-hidden="true">
          <path d="m6 9 6 6 6-6" />
        </svg>
      </div>
    </div>
  );
}

const TONES = {
  success: "bg-success-bg text-success",
  warn: "bg-warn-bg text-warn",
  danger: "bg-danger-bg text-danger",
} as const;

/**
 * An outcome: a command's result or failure as a sentence saying what happened and what to do,
 * with the native side's own text, where there is one, as a smaller line under it. Every screen
 * shows its outcomes through this one component; with `testid`, its lines are "<testid>-text"
 * and "<testid>-detail".
 */
export function Notice(props: { outcome?: Outcome; testid?: string }) {
  return (
    <Show when={props.outcome}>
      {(o) => (
        <div
          ref={(el) => queueMicrotask(() => el.scrollIntoView?.({ block: "nearest" }))}
          role={o().tone === "success" ? "status" : "alert"}
          data-testid={props.testid ?? "notice"}
          data-tone={o().tone}
          class={`mt-3 rounded-lg px-3 py-2 text-xs leading-snug ${TONES[o().tone]}`}
        >
          <p class="font-semibold" data-part="sentence" data-testid={props.testid && `${props.testid}-text`}>{o().text}</p>
          <Show when={o().detail}>
            {(detail) => (
              <p class="mt-1 text-[11px] leading-snug font-normal break-words" data-part="detail" data-testid={props.testid && `${props.testid}-detail`}>
                {detail()}
              </p>
            )}
          </Show>
        </div>
      )}
    </Show>
  );
}

export function Spinner() {
  return <span class="inline-block size-4 animate-spin rounded-full border-2 border-current border-t-transparent" aria-hidden="true" />;
}

export function Card(props: { children: JSX.Element; class?: string; testid?: string }) {
  return (
    <section data-testid={props.testid} class={`rounded-card bg-surface p-4 shadow-card ${props.class ?? ""}`}>
      {props.children}
    </section>
  );
}
