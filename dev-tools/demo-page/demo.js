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

const DER = {
  seq: 0x30,
  set: 0x31,
  octets: 0x04,
  // contentType, id-data and messageDigest, encoded.
  contentType: [0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x03],
  data: [0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01],
  messageDigest: [0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x04],
};

function der(tag, ...parts) {
  const body = parts.flat();
  const n = body.length;
  const length = n < 0x80 ? [n] : n < 0x100 ? [0x81, n] : [0x82, n >> 8, n & 0xff];
  return [tag, ...length, ...body];
}

// The CMS signed attributes (content type, message digest) over `digest`, as the SET the token signs.
function signedAttributes(digest) {
  return der(
    DER.set,
    der(DER.seq, DER.contentType, der(DER.set, DER.data)),
    der(DER.seq, DER.messageDigest, der(DER.set, der(DER.octets, [...digest]))),
  );
}

const base64 = (bytes) => btoa(String.fromCharCode(...bytes));

// PAdES: the first answer ("ready") carries the certificate; then the token signs the signed
// attributes over the bundled PDF's SHA-256.
async function pades() {
  const pdf = new Uint8Array(await (await fetch("demo.pdf")).arrayBuffer());
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", pdf));
  return exchange({ type: TYPES.pades, description: "demo.pdf" }, async (reply, send) => {
    if (reply.status === "ready") send({ toSign: base64(signedAttributes(digest)) });
  });
}

async function run(button) {
  const kind = button.dataset.kind;
  const out = document.getElementById(`answer-${kind}`);
  button.disabled = true;
  out.textContent = "KavrelKey-ийн цонхонд хариулна уу…";
  delete out.dataset.ok;
  try {
    const reply = kind === "pades" ? await pades() : await exchange(REQUESTS[kind]());
    const [ok, line] = said(reply);
    out.dataset.ok = String(ok);
    out.textContent = `${line}\n${shortened(reply)}`;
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
