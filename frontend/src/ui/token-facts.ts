// Each token's information record, shared by every view that lists tokens. The record does not
// change while the token stays the same one, so a window asks the token for it once rather than
// at every scan, every visit to a tab or every pop-up request.
import { invoke } from "../platform/bridge";
import type { TokenFacts, TokenInfo } from "../model/types";

/** A token's identity from one scan to the next. */
export const tokenKey = (t: TokenInfo) => `${t.driver_path}\n${t.label}\n${t.serial}`;

const known = new Map<string, Promise<TokenFacts | undefined>>();

/** The token's record; undefined when it cannot be read, which is asked again next time. */
export function tokenFacts(token: TokenInfo): Promise<TokenFacts | undefined> {
  const key = tokenKey(token);
  let read = known.get(key);
  if (!read) {
    read = invoke("get_token_facts", { token }).catch(() => undefined);
    known.set(key, read);
    void read.then((facts) => facts || known.delete(key));
  }
  return read;
}

/** A token that was never set up (SoftHSM's spare slot, a blank card): it holds no key to use. */
export const isUnset = (facts: TokenFacts | undefined) => facts?.initialized === false;
