import { createSignal, Match, onMount, Show, Switch } from "solid-js";
import { errorText, invoke } from "../../platform/bridge";
import type { CommandArgs } from "../../platform/contract";
import { ANY_FILTER, PDF_FILTER, pickDestination, pickFile } from "../../platform/shell";
import { baseName, signedName } from "../../model/cert";
import { errorMessage, type Outcome } from "../../model/texts";
import type { Placement } from "../../model/types";
import { Card, Notice, PinField, Select, Spinner } from "../../ui/Fields";
import { StampPlacer } from "../../ui/StampPlacer";
import { TokenCertPicker, type Choice } from "../../ui/TokenCertPicker";

type Stage = "idle" | "signing" | "saving" | "done";
const STAMP_BOX = { w: 0.22, h: 0.1 };

/** Signing a file (a PDF with a placed stamp) and verifying a detached signature. */
export function SignScreen() {
  const [file, setFile] = createSignal<string>();
  const [choice, setChoice] = createSignal<Choice>({});
  const [pin, setPin] = createSignal("");
  const [page, setPage] = createSignal("first");
  const [withStamp, setWithStamp] = createSignal(true);
  const [placement, setPlacement] = createSignal<Placement>();
  const [stamp, setStamp] = createSignal<string | null>(null);
  const [stage, setStage] = createSignal<Stage>("idle");
  const [outcome, setOutcome] = createSignal<Outcome>();
  const isPdf = () => file()?.toLowerCase().endsWith(".pdf") ?? false;

  onMount(async () => setStamp(await invoke("get_stamp").catch(() => null)));

  async function choose() {
    try {
      const path = await pickFile("Гарын үсэг зурах файл", [PDF_FILTER, ANY_FILTER]);
      if (path) {
        setFile(path);
        setOutcome(undefined);
        setStage("idle");
      }
    } catch (reason) {
      setOutcome(errorMessage(errorText(reason)));
    }
  }

  async function sign(e: Event) {
    e.preventDefault();
    const { token, cert } = choice();
    const source = file();
    if (!token || !cert || !source || !pin()) return;
    setOutcome(undefined);
    setStage("signing");
    try {
      const args: CommandArgs<"sign_file"> = { filePath: source, token, pin: pin(), cert };
      if (isPdf() && withStamp() && placement()) args.placement = placement();
      const result = await invoke("sign_file", args);
      setPin("");
      setStage("saving");
      const dest = await pickDestination("Гарын үсэгтэй файлыг хадгалах", signedName(source, result.output_path));
      if (!dest) {
        setStage("idle");
        setOutcome({ tone: "warn", text: "Хадгалах газар сонгоогүй тул файл хадгалагдсангүй." });
        return;
      }
      await invoke("finalize_signed_file", { tempPath: result.output_path, destPath: dest });
      setStage("done");
      setOutcome({ tone: "success", text: `Хадгалагдлаа: ${dest} (${result.algorithm})` });
    } catch (reason) {
      setStage("idle");
      setOutcome(errorMessage(errorText(reason)));
    }
  }

  return (
    <div data-testid="sign-screen">
      <form onSubmit={sign}>
        <Card>
          <h2 class="text-sm font-bold text-ink-900">Файлд гарын үсэг зурах</h2>
          <button type="button" class="kk-btn kk-btn--secondary kk-btn--block mt-3 justify-start overflow-hidden" onClick={choose} data-testid="choose-file">
            <span class="truncate">{file() ? baseName(file()!) : "Файл сонгох…"}</span>
          </button>
          <Show when={file()}>
            <TokenCertPicker withCert idPrefix="sign" onChange={setChoice} />
            <Show when={isPdf()}>
              <label class="mt-3 flex items-center gap-2 text-xs font-semibold text-ink-700">
                <input type="checkbox" checked={withStamp()} onChange={(e) => setWithStamp(e.currentTarget.checked)} data-testid="with-stamp" />
                Тамга дарах
              </label>
              <Show when={withStamp()}>
                <Select label="Хуудас" id="sign-page" onChange={(e) => setPage(e.currentTarget.value)}>
                  <option value="first">Эхний хуудас</option>
                  <option value="last">Сүүлийн хуудас</option>
                  <option value="all">Бүх хуудас</option>
                </Select>
                <StampPlacer path={file()!} stamp={stamp()} box={STAMP_BOX} page={page() === "all" ? "first" : page()} onPlace={(p) => setPlacement({ ...p, page: page() })} />
              </Show>
            </Show>
            <PinField id="sign-pin" label="Токены ПИН" value={pin()} onInput={setPin} />
          </Show>
          <Notice outcome={outcome()} testid="sign-outcome" />
          <Show when={file()}>
            <button type="submit" class="kk-btn kk-btn--primary kk-btn--block mt-4" disabled={stage() === "signing" || stage() === "saving" || !pin() || !choice().cert} data-testid="sign">
              <Switch fallback="Гарын үсэг зурах">
                <Match when={stage() === "signing"}><Spinner />Гарын үсэг зурж байна…</Match>
                <Match when={stage() === "saving"}><Spinner />Хадгалах газраа сонгоно уу…</Match>
              </Switch>
            </button>
          </Show>
        </Card>
      </form>
      <VerifyCard />
    </div>
  );
}

function VerifyCard() {
  const [file, setFile] = createSignal<string>();
  const [sig, setSig] = createSignal<string>();
  const [busy, setBusy] = createSignal(false);
  const [outcome, setOutcome] = createSignal<Outcome>();

  async function choose(setter: (p: string) => void, title: string) {
    const path = await pickFile(title, [ANY_FILTER]).catch((reason) => (setOutcome(errorMessage(errorText(reason))), null));
    if (path) {
      setter(path);
      setOutcome(undefined);
    }
  }
  async function verify() {
    const filePath = file();
    const sigPath = sig();
    if (!filePath || !sigPath) return;
    setBusy(true);
    setOutcome(undefined);
    try {
      await invoke("verify_file", { filePath, sigPath });
      setOutcome({ tone: "success", text: "Гарын үсэг хүчинтэй: файл өөрчлөгдөөгүй байна." });
    } catch (reason) {
      setOutcome(errorMessage(errorText(reason)));
    } finally {
      setBusy(false);
    }
  }

  return (
    <Card class="mt-3" testid="verify">
      <h2 class="text-sm font-bold text-ink-900">Гарын үсэг шалгах</h2>
      <button type="button" class="kk-btn kk-btn--secondary kk-btn--block mt-3 justify-start overflow-hidden" onClick={() => choose(setFile, "Шалгах файл")} data-testid="verify-file">
        <span class="truncate">{file() ? baseName(file()!) : "Эх файл сонгох…"}</span>
      </button>
      <button type="button" class="kk-btn kk-btn--secondary kk-btn--block mt-2 justify-start overflow-hidden" onClick={() => choose(setSig, "Гарын үсгийн файл")} data-testid="verify-sig">
        <span class="truncate">{sig() ? baseName(sig()!) : "Гарын үсгийн файл (.sig) сонгох…"}</span>
      </button>
      <Notice outcome={outcome()} testid="verify-outcome" />
      <button type="button" class="kk-btn kk-btn--primary kk-btn--block mt-3" disabled={!file() || !sig() || busy()} onClick={verify} data-testid="verify-run">
        <Show when={busy()}><Spinner /></Show>Шалгах
      </button>
    </Card>
  );
}
