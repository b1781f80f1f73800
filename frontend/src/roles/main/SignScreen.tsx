import { createSignal, For, Match, onMount, Show, Switch } from "solid-js";
import { errorText, invoke } from "../../platform/bridge";
import type { CommandArgs } from "../../platform/contract";
import { ANY_FILTER, type FileFilter, PDF_FILTER, pickDestination, pickFile, SIGNATURE_FILTER } from "../../platform/shell";
import { baseName, certDate, commonName, imageAspect, signedName, stripDataUrl, validity } from "../../model/cert";
import { currentStamp, type StampImage } from "../../platform/assets";
import { errorMessage, warningMessage, type Outcome } from "../../model/texts";
import type { CertInfo, Placement } from "../../model/types";
import { Card, Notice, PinField, Select, Spinner } from "../../ui/Fields";
import { StampPlacer } from "../../ui/StampPlacer";
import { TokenCertPicker, type Choice } from "../../ui/TokenCertPicker";

type Stage = "idle" | "signing" | "saving" | "done";
/** The stamp box's width as a fraction of the page; its height follows the image's shape. */
const STAMP_BOX = { w: 0.22, h: 0.1 };

/** The page choice: first, last, all or one page by its number. */
type PageChoice = "first" | "last" | "all" | "number";

/** Signing a file (a PDF with a placed stamp) and verifying a detached signature. */
export function SignScreen() {
  const [file, setFile] = createSignal<string>();
  const [choice, setChoice] = createSignal<Choice>({});
  const [pin, setPin] = createSignal("");
  const [pageChoice, setPageChoice] = createSignal<PageChoice>("first");
  const [pageNumber, setPageNumber] = createSignal(1);
  const [pageCount, setPageCount] = createSignal<number>();
  const [withStamp, setWithStamp] = createSignal(true);
  const [placement, setPlacement] = createSignal<Placement>();
  const [stamp, setStamp] = createSignal<StampImage>();
  const [aspect, setAspect] = createSignal<number>();
  const [stage, setStage] = createSignal<Stage>("idle");
  const [outcome, setOutcome] = createSignal<Outcome>();
  const [warnings, setWarnings] = createSignal<Outcome[]>([]);
  const isPdf = () => file()?.toLowerCase().endsWith(".pdf") ?? false;
  // What the native side reads as `page`: a word, or a page number as text.
  const page = () => (pageChoice() === "number" ? String(pageNumber()) : pageChoice());
  // The page the preview shows: the numbered one, else the first (for "all") or the last.
  const shownPage = () => (page() === "all" ? "first" : page());

  onMount(async () => {
    const loaded = await currentStamp();
    setStamp(loaded);
    if (loaded) setAspect(await imageAspect(loaded.src));
  });

  async function choose() {
    try {
      const path = await pickFile("Гарын үсэг зурах файл", [PDF_FILTER, ANY_FILTER]);
      if (path) {
        setFile(path);
        setOutcome(undefined);
        setWarnings([]);
        setStage("idle");
        setPageCount(undefined);
        setPageNumber(1);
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
    setWarnings([]);
    const image = stamp();
    if (isPdf() && withStamp() && !image) {
      // Never a placed box without its picture: the PDF would carry an empty stamp.
      setOutcome({ tone: "warn", text: "Тамганы зураг уншигдсангүй. «Тамга» хэсэгт зураг хадгалах эсвэл «Тамга дарах»-ыг болиулаад дахин оролдоно уу." });
      return;
    }
    setOutcome(undefined);
    setStage("signing");
    try {
      const args: CommandArgs<"sign_file"> = { filePath: source, token, pin: pin(), cert };
      // A placed box always goes with its picture: the saved stamp, or the default one.
      if (isPdf() && withStamp() && placement() && image) {
        args.placement = placement();
        args.stampB64 = stripDataUrl(image.src);
      }
      const result = await invoke("sign_file", args);
      setPin("");
      setWarnings((result.warnings ?? []).map(warningMessage));
      setStage("saving");
      const dest = await pickDestination("Гарын үсэгтэй файлыг хадгалах", signedName(source, result.output_path));
      if (!dest) {
        setStage("idle");
        setOutcome({ tone: "warn", text: "Хадгалах газар сонгоогүй тул файл хадгалагдсангүй. Дахин гарын үсэг зурж хадгалах газраа сонгоно уу." });
        return;
      }
      await invoke("finalize_signed_file", { tempPath: result.output_path, destPath: dest });
      setStage("done");
      setOutcome({ tone: "success", text: `Хадгалагдлаа: ${dest}`, detail: result.algorithm });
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
            <span class="kk-filename">{file() ? baseName(file()!) : "Файл сонгох…"}</span>
          </button>
          <Show when={file()}>
            <TokenCertPicker withCert idPrefix="sign" onChange={setChoice} />
            <Show when={isPdf()}>
              <label class="mt-3 flex items-center gap-2 text-xs font-semibold text-ink-700">
                <input type="checkbox" checked={withStamp()} onChange={(e) => setWithStamp(e.currentTarget.checked)} data-testid="with-stamp" />
                Тамга дарах
              </label>
              <Show when={withStamp()}>
                <Show when={stamp()?.fallback}>
                  <p class="mt-2 text-xs leading-snug text-ink-700" data-testid="default-stamp-note">
                    Тамга хадгалаагүй тул үндсэн тамгыг дарна. Өөрийн тамгыг «Тамга» хэсэгт хадгална уу.
                  </p>
                </Show>
                <div class="flex items-end gap-2">
                  <div class="min-w-0 flex-1">
                    <Select label="Хуудас" id="sign-page" onChange={(e) => setPageChoice(e.currentTarget.value as PageChoice)}>
                      <option value="first">Эхний хуудас</option>
                      <option value="last">Сүүлийн хуудас</option>
                      <option value="all">Бүх хуудас</option>
                      <option value="number">Дугаараар</option>
                    </Select>
                  </div>
                  <Show when={pageChoice() === "number"}>
                    <div class="w-24">
                      <label class="kk-label mt-3" for="sign-page-number">Дугаар</label>
                      <div class="kk-field">
                        <input
                          id="sign-page-number"
                          data-testid="sign-page-number"
                          type="number"
                          inputmode="numeric"
                          min={1}
                          max={pageCount()}
                          value={pageNumber()}
                          onInput={(e) => {
                            const n = Math.trunc(Number(e.currentTarget.value));
                            if (n >= 1) setPageNumber(Math.min(n, pageCount() ?? n));
                          }}
                        />
                      </div>
                    </div>
                  </Show>
                </div>
                <Show when={pageChoice() === "number" && pageCount()}>
                  {(count) => <p class="mt-1 ml-0.5 text-[11px] text-ink-700">Нийт {count()} хуудас</p>}
                </Show>
                <StampPlacer
                  path={file()!}
                  stamp={stamp()?.src}
                  box={STAMP_BOX}
                  aspect={aspect()}
                  page={shownPage()}
                  onPages={setPageCount}
                  onPlace={(p) => setPlacement({ ...p, page: page() })}
                />
              </Show>
            </Show>
            <PinField id="sign-pin" label="Токены ПИН" value={pin()} onInput={setPin} />
          </Show>
          <Notice outcome={outcome()} testid="sign-outcome" />
          <For each={warnings()}>{(warning) => <Notice outcome={warning} testid="sign-warning" />}</For>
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
  const [signer, setSigner] = createSignal<CertInfo>();

  async function choose(setter: (p: string) => void, title: string, filters: FileFilter[]) {
    const path = await pickFile(title, filters).catch((reason) => (setOutcome(errorMessage(errorText(reason))), null));
    if (path) {
      setter(path);
      setOutcome(undefined);
      setSigner(undefined);
    }
  }
  async function verify() {
    const filePath = file();
    const sigPath = sig();
    if (!filePath || !sigPath) return;
    setBusy(true);
    setOutcome(undefined);
    setSigner(undefined);
    try {
      await invoke("verify_file", { filePath, sigPath });
      setOutcome({ tone: "success", text: "Гарын үсэг хүчинтэй: файл гарын үсэг зурснаас хойш өөрчлөгдөөгүй байна." });
      setSigner(await invoke("get_signature_signer", { sigPath }).catch(() => undefined));
    } catch (reason) {
      setOutcome(errorMessage(errorText(reason)));
    } finally {
      setBusy(false);
    }
  }

  return (
    <Card class="mt-3" testid="verify">
      <h2 class="text-sm font-bold text-ink-900">Гарын үсэг шалгах</h2>
      <button type="button" class="kk-btn kk-btn--secondary kk-btn--block mt-3 justify-start overflow-hidden" onClick={() => choose(setFile, "Шалгах файл", [ANY_FILTER])} data-testid="verify-file">
        <span class="kk-filename">{file() ? baseName(file()!) : "Эх файл сонгох…"}</span>
      </button>
      <button type="button" class="kk-btn kk-btn--secondary kk-btn--block mt-2 justify-start overflow-hidden" onClick={() => choose(setSig, "Гарын үсгийн файл (.p7s)", [SIGNATURE_FILTER, ANY_FILTER])} data-testid="verify-sig">
        <span class="kk-filename">{sig() ? baseName(sig()!) : "Гарын үсгийн файл (.p7s) сонгох…"}</span>
      </button>
      <Notice outcome={outcome()} testid="verify-outcome" />
      <Show when={signer()}>{(cert) => <SignerCard cert={cert()} />}</Show>
      <button type="button" class="kk-btn kk-btn--primary kk-btn--block mt-3" disabled={!file() || !sig() || busy()} onClick={verify} data-testid="verify-run">
        <Show when={busy()}><Spinner /></Show>Шалгах
      </button>
    </Card>
  );
}

const VALIDITY_TEXT = {
  valid: "хүчинтэй",
  expired: "хугацаа дууссан",
  not_yet: "хүчинтэй болоогүй",
  unknown: "тодорхойгүй",
} as const;

/** Who signed: the signer's certificate, its validity period and its revocation on demand. */
function SignerCard(props: { cert: CertInfo }) {
  const [outcome, setOutcome] = createSignal<Outcome>();
  const [checking, setChecking] = createSignal(false);
  async function check() {
    setChecking(true);
    setOutcome(undefined);
    try {
      await invoke("check_revocation", { cert: props.cert });
      setOutcome({ tone: "success", text: "Гарын үсэг зурсан гэрчилгээ хүчингүй болгогдоогүй байна." });
    } catch (reason) {
      setOutcome(errorMessage(errorText(reason)));
    } finally {
      setChecking(false);
    }
  }
  return (
    <div class="mt-3 rounded-lg border border-line-strong p-3" data-testid="signer">
      <dl class="grid grid-cols-[auto_1fr] gap-x-2 gap-y-1 text-xs text-ink-900">
        <dt class="text-ink-700">Гарын үсэг зурсан</dt>
        <dd class="font-semibold break-words" data-testid="signer-name">{commonName(props.cert.subject)}</dd>
        <dt class="text-ink-700">Олгосон</dt>
        <dd class="break-words">{commonName(props.cert.issuer)}</dd>
        <dt class="text-ink-700">Хүчинтэй хугацаа</dt>
        <dd data-testid="signer-validity">
          {certDate(props.cert.not_before)} — {certDate(props.cert.not_after)} ({VALIDITY_TEXT[validity(props.cert)]})
        </dd>
      </dl>
      <button type="button" class="kk-btn kk-btn--ghost kk-btn--block mt-2 px-2 py-2.5 text-xs" disabled={checking()} onClick={check} data-testid="signer-revocation">
        <Show when={checking()}><Spinner /></Show>Хүчингүй болсон эсэхийг шалгах
      </button>
      <Notice outcome={outcome()} testid="signer-revocation-outcome" />
    </div>
  );
}
