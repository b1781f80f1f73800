import { For, Show } from "solid-js";
import { markHidden } from "../model/hidden";

/**
 * Text from a web page with its hidden characters shown as marked code points ("⟨U+202E⟩"),
 * so none of them can act on what is around it. A line break is marked and still breaks.
 */
export function MarkedText(props: { text: string }) {
  const pieces = () => markHidden(props.text);
  return (
    <For each={pieces()}>
      {(piece) =>
        "mark" in piece ? (
          <>
            <span
              class="mx-px rounded-sm bg-warn-bg px-0.5 font-mono text-[0.85em] font-bold text-ink-900 outline outline-1 outline-warn"
              title={piece.hint}
              data-hidden-char={piece.mark}
            >
              ⟨{piece.mark}⟩
            </span>
            <Show when={piece.mark === "U+000A"}>
              <br />
            </Show>
          </>
        ) : (
          piece.text
        )
      }
    </For>
  );
}
