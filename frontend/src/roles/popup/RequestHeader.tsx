import { requestKind, requester } from "../../model/popup-texts";
import type { WsRequestInfo } from "../../model/types";
import { MarkedText } from "../../ui/MarkedText";

/** Who asks and what, at the top of the pop-up, where no scrolling takes it away. */
export function RequestHeader(props: { req: WsRequestInfo }) {
  return (
    <header class="shrink-0 bg-(image:--hero-grad) px-4 pt-3 pb-3 text-white" data-testid="request-header">
      <p class="text-xs leading-snug">
        <span class="font-semibold text-ink-300">Хүсэлт илгээсэн: </span>
        <span class="font-bold break-all text-white" data-testid="req-origin">
          <MarkedText text={requester(props.req)} />
        </span>
      </p>
      <h1 class="mt-1 text-base leading-snug font-extrabold" data-testid="req-kind" data-req-type={props.req.req_type}>
        {requestKind(props.req.req_type)}
      </h1>
    </header>
  );
}
