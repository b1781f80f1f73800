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
}) {
  const [shown, setShown] = createSignal(false);
  return (
    <div class="mt-3">
      <label class="kk-label" for={props.id}>
        {props.label}
      </label>
      <div class="kk-field" classList={{ "kk-field--error": !!props.error }}>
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
        <select
          id={own.id}
          data-testid={own.id}
          class="min-w-0 flex-1 border-0 bg-transparent text-sm font-semibold text-ink-900 outline-none"
          {...rest}
        >
          {own.children}
        </select>
      </div>
    </div>
  );
}

const TONES = {
  success: "bg-success-bg text-success",
  warn: "bg-warn-bg text-warn",
  danger: "bg-danger-bg text-danger",
} as const;

/** An outcome line: a command's result or failure, always as text. */
export function Notice(props: { outcome?: Outcome; testid?: string }) {
  return (
    <Show when={props.outcome}>
      {(o) => (
        <p
          ref={(el) => queueMicrotask(() => el.scrollIntoView?.({ block: "nearest" }))}
          role={o().tone === "success" ? "status" : "alert"}
          data-testid={props.testid ?? "notice"}
          data-tone={o().tone}
          class={`mt-3 rounded-lg px-3 py-2 text-xs leading-snug font-semibold ${TONES[o().tone]}`}
        >
          {o().text}
        </p>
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
