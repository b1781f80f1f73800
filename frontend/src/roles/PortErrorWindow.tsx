import { createSignal, For, Show } from "solid-js";
import { errorText, invoke } from "../platform/bridge";
import type { PortError } from "../platform/role";
import { portErrorText } from "./port-error-text";
import logo from "../assets/logo.svg";

/** Why the signing client could not start: the local port is taken or refused. */
export function PortErrorWindow(props: { data: PortError }) {
  const text = () => portErrorText(props.data);
  const [restartError, setRestartError] = createSignal<string>();
  const [restarting, setRestarting] = createSignal(false);

  async function restart() {
    setRestarting(true);
    setRestartError(undefined);
    try {
      await invoke("plugin:process|restart");
    } catch (reason) {
      setRestartError(errorText(reason));
      setRestarting(false);
    }
  }

  return (
    <div
      data-role-view="port-error"
      data-kind={props.data.kind}
      data-port={props.data.port}
      class="flex h-full flex-col bg-surface-2 p-5"
    >
      <div class="flex items-center gap-3">
        <img src={logo} alt="" class="size-10" draggable={false} />
        <span class="kk-chip bg-danger-bg text-danger" data-testid="port-chip">
          <span class="kk-dot bg-danger" />
          127.0.0.1:{props.data.port}
        </span>
      </div>
      <section class="kk-scroll mt-4 flex-1 rounded-card bg-surface p-5 shadow-card">
        <h1 class="text-lg leading-snug font-extrabold text-ink-900" data-testid="port-title">
          {text().title}
        </h1>
        <For each={text().paragraphs}>
          {(paragraph) => <p class="mt-3 text-sm leading-relaxed text-ink-700">{paragraph}</p>}
        </For>
        <Show when={text().commands.length > 0}>
          <pre class="mt-3 rounded-lg break-all whitespace-pre-wrap bg-navy-900 p-3 font-mono text-xs leading-relaxed text-cyan-300 select-text">
            {text().commands.join("\n")}
          </pre>
        </Show>
        <p class="mt-3 text-xs text-ink-500" data-testid="port-cause">
          Шалтгаан: {text().cause}
        </p>
      </section>
      <button class="kk-btn kk-btn--primary kk-btn--block mt-4" disabled={restarting()} onClick={restart}>
        Програмыг дахин эхлүүлэх
      </button>
      <Show when={restartError()}>{(message) => <p class="kk-err">{message()}</p>}</Show>
    </div>
  );
}
