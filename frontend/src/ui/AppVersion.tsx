import { createResource, Show } from "solid-js";
import { invoke } from "../platform/bridge";

/** The application's version as the shell reports it; nothing while it is unknown. */
export function AppVersion(props: { class?: string }) {
  const [version] = createResource(() => invoke("plugin:app|version").catch(() => undefined));
  return (
    <Show when={version()}>
      {(v) => (
        <span class={props.class} data-testid="app-version">
          v{v()}
        </span>
      )}
    </Show>
  );
}
