// The page's one way to the native side: commands by name and events by name, typed by the
// maps in ./contract.
//
// The shell injects `window.__KAVREL__` before page scripts run. It is read at each call rather
// than at load, so this module works however early it is imported. Arguments may carry PINs:
// nothing here logs them.
import type { ArgsParam, CommandAnswer, CommandName, EventName, EventPayload } from "./contract";

/** What the native side hands to a listener: the event's name and its JSON payload. */
export interface NativeEvent {
  event: string;
  payload: unknown;
}

/** What the native shell provides. */
export interface NativeBridge {
  /** The label of the window the page lives in. */
  label?: string;
  /** Runs a command; resolves with its JSON answer, rejects with its error text. */
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to an event; returns (or resolves to) the function that unsubscribes. */
  listen(event: string, handler: (message: NativeEvent) => void): (() => void) | Promise<() => void>;
}

/** A command's failure, carrying the native side's text unchanged. */
export class CommandError extends Error {
  constructor(
    readonly command: string,
    text: string,
  ) {
    super(text);
    this.name = "CommandError";
  }
}

/** The readable text of whatever a command rejected with. */
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (typeof reason === "object" && reason !== null) {
    const { message, error } = reason as { message?: unknown; error?: unknown };
    if (typeof message === "string") return message;
    if (typeof error === "string") return error;
  }
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

export const NO_BRIDGE = "the native bridge is not available";

export interface Bridge {
  invoke<K extends CommandName>(name: K, ...args: ArgsParam<K>): Promise<CommandAnswer<K>>;
  listen<E extends EventName>(event: E, handler: (payload: EventPayload<E>) => void): () => void;
}

export function createBridge(native: () => NativeBridge | undefined): Bridge {
  return {
    async invoke<K extends CommandName>(name: K, ...[args]: ArgsParam<K>): Promise<CommandAnswer<K>> {
      const host = native();
      if (typeof host?.invoke !== "function") throw new CommandError(name, NO_BRIDGE);
      try {
        // The answer is the native side's JSON value; the contract says what it holds.
        return (await host.invoke(name, args ?? {})) as CommandAnswer<K>;
      } catch (reason) {
        throw reason instanceof CommandError ? reason : new CommandError(name, errorText(reason));
      }
    },

    listen<E extends EventName>(event: E, handler: (payload: EventPayload<E>) => void): () => void {
      const host = native();
      if (typeof host?.listen !== "function") return () => {};
      let active = true;
      // A throwing handler must not break the native side's delivery to the other listeners.
      const guarded = (message: NativeEvent) => {
        if (!active) return;
        try {
          handler(message?.payload as EventPayload<E>);
        } catch (fault) {
          console.error(`handler of "${event}" failed`, fault);
        }
      };
      let unlisten: (() => void) | undefined;
      const subscription = host.listen(event, guarded);
      if (typeof subscription === "function") unlisten = subscription;
      else
        void Promise.resolve(subscription).then(
          (fn) => (active ? (unlisten = fn) : fn()),
          (fault) => console.error(`listening to "${event}" failed`, fault),
        );
      return () => {
        active = false;
        unlisten?.();
        unlisten = undefined;
      };
    },
  };
}

const bridge = createBridge(() => (typeof window === "undefined" ? undefined : window.__KAVREL__));
export const invoke = bridge.invoke;
export const listen = bridge.listen;
