// The demo page's requests to the local signing service, one WebSocket connection each, the
// way a signing page sends them. Every answer is shown under its button.
const WS_URL = (window.KK_DEMO && window.KK_DEMO.ws) || "ws://127.0.0.1:59001";
// The demo portal's address, when `./dev run` could start it.
const PORTAL = (window.KK_DEMO && window.KK_DEMO.portal) || null;

const TYPES = {
  simple: "e457cb50ed64bde0",
  structured: "055a3cb74cc69e86",
  pades: "80354763cafbe996",
};

// Each button's request: its first message and what to do with the answers.
const REQUESTS = {
  simple: () => ({ type: TYPES.simple, description: "Жишээ баримт", data: "Сайн байна уу! Энэ бичвэрт гарын үсэг зурна уу." }),
  structured: () => ({
    type: TYPES.structured,
    description: "Нэхэмжлэх INV-2026-0042",
    data: { invoice: "INV-2026-0042", amount: "150000", currency: "MNT" },
  }),
  // Portal commands: register checks the PIN and answers the certificate; login signs the
  // portal's season id; bulk signing fetches the portal's PDF, signs and stamps it, and uploads it.
  register: () => ({ Command: 1, RegID: "DEMO-REG-1001" }),
  login: () => ({ Command: 2, RegID: "DEMO-REG-1002", SeasonId: "demo-season-2026" }),
  bulk: () => ({
    Command: 4,
    PDFFiles: [{ SignFileName: `${PORTAL}files/tender-demo.pdf`, SignedFileName: `${PORTAL}upload` }],
  }),
  // Direction overrides make "to=1234" read backwards on screen while other bytes are signed.
  refuse: () => ({
    type: TYPES.simple,
    description: "Шилжүүлэг (сэжигтэй)",
    data: "to=\u202e4321\u202c amount=1000000",
  }),
};

const state = document.getElementById("state");

// Opens a connection, sends `first`, and hands each reply to `onReply` (which may send more);
// resolves with the last reply once the service closes the connection.
function exchange(first, onReply = async () => {}) {
  return new Promise((resolve, reject) => {
    let last = null;
    const socket = new WebSocket(WS_URL);
    socket.onopen = () => socket.send(JSON.stringify(first));
    socket.onmessage = async (event) => {
      last = event.data;
      try {
        await onReply(JSON.parse(event.data), (message) => socket.send(JSON.stringify(message)));
      } catch (error) {
        socket.close();
        reject(error);
      }
    };
    socket.onerror = () => reject(new Error("KavrelKey-д холбогдож чадсангүй. Програм ажиллаж байгаа эсэхийг шалгана уу."));
    socket.onclose = () => resolve(last);
  });
}

// The certificate and the signature (long base64) shortened, so the answer stays readable.
const SHORTENED = new Set(["certificate", "signature", "Certificate", "SeasonCT"]);
function shortened(text) {
  try {
    return JSON.stringify(
      JSON.parse(text),
      (key, value) =>
        SHORTENED.has(key) && typeof value === "string" && value.length > 64
          ? `${value.slice(0, 40)}… (${value.length} тэмдэгт)`
          : value,
      2,
    );
  } catch {
    return text;
  }
}

// Whether the reply is a success, and a line saying what came back.
function said(reply) {
  let value = {};
  try {
    value = JSON.parse(reply);
  } catch {}
  if (value.error === "user_cancelled") return [false, "Та хүсэлтийг татгалзлаа."];
  if (value.error === "busy") return [false, "Өөр хүсэлт хүлээгдэж байна: түүнийг дуусгаад дахин оролдоно уу."];
  if (value.error) return [false, `Хүсэлт амжилтгүй: ${value.error}`];
  if (value.status === "success" || value.SeasonCT) return [true, "Гарын үсэг ирлээ."];
  if (value.Status === "Success") return [true, "Бүртгэл амжилттай: гэрчилгээ ирлээ."];
  if (Array.isArray(value.PDFFiles) && value.PDFFiles.length > 0) {
    const ok = value.PDFFiles.every((f) => f.SignResult === 0);
    return [ok, ok ? "PDF-д гарын үсэг зурж, порталд илгээлээ." : "Зарим PDF-д гарын үсэг зурж чадсангүй."];
  }
  return [false, "Хариу ирсэнгүй."];
}

// ---- PAdES: the page builds the CMS signature itself; the token signs its signed attributes ----

const OID = {
  data: [0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01],
  signedData: [0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02],
  contentType: [0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x03],
  messageDigest: [0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x04],
  sha256: [0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01],
  rsaEncryption: [0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01],
};
const NULL = [0x05, 0x00];

function der(tag, ...parts) {
  const body = parts.flat();
  const n = body.length;
  const length = n < 0x80 ? [n] : n < 0x100 ? [0x81, n] : n < 0x10000 ? [0x82, n >> 8, n & 0xff] : [0x83, n >> 16, (n >> 8) & 0xff, n & 0xff];
  return [tag, ...length, ...body];
}
const seq = (...parts) => der(0x30, ...parts);
const set = (...parts) => der(0x31, ...parts);

// The elements of a DER constructed value, each as its whole encoding.
function children(bytes) {
  const out = [];
  let at = bytes[1] & 0x80 ? 2 + (bytes[1] & 0x7f) : 2;
  while (at < bytes.length) {
    let length = bytes[at + 1];
    let head = 2;
    if (length & 0x80) {
      head = 2 + (length & 0x7f);
      length = 0;
      for (let i = 2; i < head; i++) length = length * 256 + bytes[at + i];
    }
    out.push(bytes.slice(at, at + head + length));
    at += head + length;
  }
  return out;
}

// The certificate's issuer and serial number, as their encodings.
function issuerAndSerial(certificate) {
  const tbs = children(certificate)[0];
  const fields = children(tbs);
  const first = fields[0][0] === 0xa0 ? 1 : 0; // [0] version when present
  return seq([...fields[first + 2]], [...fields[first]]);
}

const base64 = (bytes) => btoa(String.fromCharCode(...bytes));
const fromBase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
const hex = (bytes) => [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");

// The PDF's byte ranges as its signature dictionary gives them, and the bytes they cover.
function byteRange(pdf) {
  const text = new TextDecoder("latin1").decode(pdf);
  const found = /\/ByteRange\s*\[\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s*\]/.exec(text);
  if (!found) throw new Error("PDF-д гарын үсгийн зай алга.");
  const [a, b, c, d] = found.slice(1).map(Number);
  const covered = new Uint8Array(b + d);
  covered.set(pdf.subarray(a, a + b), 0);
  covered.set(pdf.subarray(c, c + d), b);
  return { start: a + b, end: c, covered };
}

// The bundled PDF signed: phase 1 brings the certificate, phase 2 the token's signature over the
// signed attributes; the CMS goes into the PDF's placeholder. Resolves to [last reply, signed PDF].
async function pades() {
  const pdf = new Uint8Array(await (await fetch("demo.pdf")).arrayBuffer());
  const range = byteRange(pdf);
  const digest = [...new Uint8Array(await crypto.subtle.digest("SHA-256", range.covered))];
  const attributes = set(seq(OID.contentType, set(OID.data)), seq(OID.messageDigest, set(der(0x04, digest))));
  let certificate = null;
  const reply = await exchange({ type: TYPES.pades, description: "demo.pdf" }, async (answer, send) => {
    if (answer.status !== "ready") return;
    certificate = [...fromBase64(answer.certificate)];
    send({ toSign: base64(attributes) });
  });
  const answer = JSON.parse(reply ?? "{}");
  if (answer.status !== "success" || !certificate) return [reply, null];
  const signerInfo = seq(
    [0x02, 0x01, 0x01],
    issuerAndSerial(certificate),
    seq(OID.sha256, NULL),
    [0xa0, ...attributes.slice(1)], // the same attributes, tagged [0] in the signer info
    seq(OID.rsaEncryption, NULL),
    der(0x04, [...fromBase64(answer.signature)]),
  );
  const signedData = seq(
    [0x02, 0x01, 0x01],
    set(seq(OID.sha256, NULL)),
    seq(OID.data),
    der(0xa0, certificate),
    set(signerInfo),
  );
  const cms = hex(seq(OID.signedData, der(0xa0, signedData)));
  const room = range.end - range.start - 2;
  if (cms.length > room) throw new Error("Гарын үсэг PDF-ийн зайд багтсангүй.");
  const signed = pdf.slice();
  signed.set(new TextEncoder().encode(cms.padEnd(room, "0")), range.start + 1);
  return [reply, signed];
}

// Offers the signed PDF for saving, beside the answer.
function offer(out, signed) {
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob([signed], { type: "application/pdf" }));
  link.download = "demo-signed.pdf";
  link.dataset.testid = "pades-signed-pdf";
  link.textContent = "Гарын үсэгтэй PDF татах (demo-signed.pdf)";
  out.after(link);
}

async function run(button) {
  const kind = button.dataset.kind;
  const out = document.getElementById(`answer-${kind}`);
  button.disabled = true;
  out.textContent = "KavrelKey-ийн цонхонд хариулна уу…";
  delete out.dataset.ok;
  out.parentElement.querySelector('[data-testid="pades-signed-pdf"]')?.remove();
  try {
    const [reply, signed] = kind === "pades" ? await pades() : [await exchange(REQUESTS[kind]()), null];
    const [ok, line] = said(reply);
    out.textContent = `${line}\n${shortened(reply)}`;
    if (signed) offer(out, signed);
    out.dataset.ok = String(ok);
  } catch (error) {
    out.dataset.ok = "false";
    out.textContent = error.message;
  } finally {
    button.disabled = false;
  }
}

for (const button of document.querySelectorAll("button[data-kind]")) button.addEventListener("click", () => run(button));
if (!PORTAL) {
  document.querySelector('[data-kind="bulk"]').disabled = true;
  document.getElementById("portal-off").hidden = false;
}

// Whether the service answers at all: a connection opened and closed at once.
const probe = new WebSocket(WS_URL);
probe.onopen = () => {
  state.textContent = "холбогдлоо";
  probe.close();
};
probe.onerror = () => (state.textContent = "холбогдсонгүй: KavrelKey ажиллаж байна уу?");
