/*
 * Builds the script that gives a page its channel to the native side. A call is posted as JSON
 * text holding cmd and args; the answer is JSON text too, whose ok flag decides between returning
 * value and throwing error. Events go the other way: dispatch parses the payload and calls the
 * handlers registered for that name, working from a copy of the set, so a handler can be removed
 * while it runs.
 */
#include "shell/shell.hpp"

namespace shell {
namespace {

// Installed before any script of the page runs. `invoke` answers a promise
// that settles with the command's JSON value, or rejects with its error text.
// Events arrive through `__dispatch`, called by the native side.
constexpr std::string_view kBridge = R"js(
(() => {
  if (window.__KAVREL__) return;
  const channel = window.webkit.messageHandlers.kavrel;
  const post = channel.postMessage.bind(channel);
  const listeners = new Map();
  const invoke = (cmd, args = {}) => {
    if (typeof cmd !== "string") return Promise.reject("invalid command name");
    let message;
    try {
      message = JSON.stringify({ cmd, args: args ?? {} });
    } catch (e) {
      return Promise.reject("arguments are not JSON: " + e);
    }
    return post(message).then((text) => {
      const answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  };
  const listen = (event, handler) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    const entry = (e) => handler(e);
    listeners.get(event).add(entry);
    return () => listeners.get(event)?.delete(entry);
  };
  const dispatch = (event, payloadText) => {
    const payload = JSON.parse(payloadText);
    for (const handler of [...(listeners.get(event) ?? [])]) {
      try { handler({ event, payload }); } catch (e) { console.error(e); }
    }
  };
  const bridge = Object.freeze({
    label: LABEL,
    invoke,
    listen,
    emit: (event, payload = null) => invoke("plugin:event|emit", { event, payload }),
    emitTo: (label, event, payload = null) =>
      invoke("plugin:event|emit_to", { target: label, event, payload }),
  });
  Object.defineProperty(window, "__KAVREL__", { value: bridge, enumerable: true });
  Object.defineProperty(window, "__KAVREL_DISPATCH__", { value: dispatch });
})();
)js";

}  // namespace

std::string bridge_script(std::string_view label) {
    std::string script(kBridge);
    // The first LABEL found is replaced, so the script must not contain that word any earlier.
    auto at = script.find("LABEL");
    script.replace(at, 5, nlohmann::json(label).dump(-1, ' ', true));
    return script;
}

}  // namespace shell
