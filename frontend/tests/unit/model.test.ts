import { describe, expect, it } from "vitest";
import { certDate, placeAt, signedName, stripDataUrl, validity } from "../../src/model/cert";
import { announcementList, readIds, READ_KEY, saveReadIds, unreadCount } from "../../src/model/announcements";
import { concerns, popup, withProgress, type RequestState } from "../../src/model/request";
import { errorMessage, isPinCode, pinOutcome, resultDetail } from "../../src/model/texts";
import type { BulkReady, CertInfo, UploadProgress, WsRequestInfo } from "../../src/model/types";

const cert = (not_before: string, not_after: string) => ({ not_before, not_after }) as CertInfo;

describe("certificate times", () => {
  const now = Date.UTC(2026, 11, 17);
  it.each([
    ["UTCTime in force", "250101000000Z", "271231235959Z", "valid"],
    ["GeneralizedTime expired", "20200101000000Z", "20251231235959Z", "expired"],
    ["not yet valid", "270101000000Z", "280101000000Z", "not_yet"],
    ["UTCTime 50-99 is the 1900s", "500101000000Z", "991231000000Z", "expired"],
    ["unreadable", "unknown", "271231235959Z", "unknown"],
  ])("%s", (_, from, until, expected) => {
    expect(validity(cert(from, until), now)).toBe(expected);
  });
  it("shows a date, or the text it could not read", () => {
    expect(certDate("271231235959Z")).toBe("2027-12-31");
    expect(certDate("unknown")).toBe("unknown");
  });
});

describe("stamp data", () => {
  it("sends plain base64: the data URL prefix goes, plain text stays", () => {
    expect(stripDataUrl("data:image/png;base64,iVBORw0=")).toBe("iVBORw0=");
    expect(stripDataUrl("iVBORw0=")).toBe("iVBORw0=");
  });
  it("keeps the stamp box whole on the page wherever the user clicks", () => {
    expect(placeAt(0.5, 0.5, 0.2, 0.1, "first")).toEqual({ nx: 0.4, ny: 0.45, nw: 0.2, nh: 0.1, page: "first" });
    expect(placeAt(0.99, 0.99, 0.2, 0.1, "last")).toEqual({ nx: 0.8, ny: 0.9, nw: 0.2, nh: 0.1, page: "last" });
    expect(placeAt(-1, -1, 0.2, 0.1, "2")).toMatchObject({ nx: 0, ny: 0 });
  });
  it("proposes a destination beside the source with the output's extension", () => {
    expect(signedName("/home/a/report.pdf", "/tmp/report_signed_1.pdf")).toBe("/home/a/report_signed.pdf");
    expect(signedName("/home/a/data.v2/notes", "/tmp/notes_signed_1.sig")).toBe("/home/a/data.v2/notes_signed.sig");
  });
});

describe("native codes", () => {
  it.each([
    ["success", "success"],
    ["wrong_pin", "danger"],
    ["pin_locked", "danger"],
    ["library_not_found", "danger"],
  ] as const)("PIN status %s", (status, tone) => {
    expect(pinOutcome(status).tone).toBe(tone);
    expect(pinOutcome(status).text).not.toBe(status);
  });
  it("explains an error status and keeps its own text as the detail", () => {
    expect(pinOutcome({ error: "Token 'A' not found" })).toMatchObject({ tone: "warn", detail: "Token 'A' not found" });
  });
  it("explains codes and passes other texts through", () => {
    expect(errorMessage("wrong_pin_final_try").text).toMatch(/Сүүлийн/);
    expect(errorMessage("token_busy").tone).toBe("warn");
    expect(errorMessage("Гэрчилгээ хүчингүй")).toEqual({ tone: "danger", text: "Гэрчилгээ хүчингүй" });
    expect(errorMessage("success").tone).toBe("danger");
    expect(resultDetail("user_cancelled")).toBe("Та хүсэлтийг татгалзлаа.");
    expect(resultDetail("")).toBe("");
  });
  it.each([
    ["wrong_pin", true],
    ["wrong_pin_count_low", true],
    ["wrong_pin_final_try", true],
    ["pin_locked", true],
    ["token_busy", false],
    ["wrong_pin_but_not_a_code", false],
  ] as const)("asks for the PIN again after %s: %s", (text, again) => {
    expect(isPinCode(text)).toBe(again);
  });
});

describe("announcements", () => {
  const list = [{ id: "a", title: "A" }, { id: "b", title: "B" }];
  it("counts the unread and forgets ids that left the feed", () => {
    const store = new Map<string, string>();
    const kv = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) };
    saveReadIds(kv, new Set(["a", "gone"]), list);
    expect(JSON.parse(store.get(READ_KEY)!)).toEqual(["a"]);
    expect(unreadCount(list, readIds(kv))).toBe(1);
  });
  it("reads broken storage as nothing read and drops malformed records", () => {
    expect(readIds({ getItem: () => "{not json", setItem: () => {} }).size).toBe(0);
    expect(announcementList([{ id: "a", title: "A" }, { id: 1 }, null, "x"])).toEqual([{ id: "a", title: "A" }]);
    expect(announcementList({})).toEqual([]);
  });
});

describe("request events", () => {
  const shown = { id: "r1" } as WsRequestInfo;
  it("belong to the shown request unless they name another", () => {
    expect(concerns(shown, { id: "r1" })).toBe(true);
    expect(concerns(shown, {})).toBe(true);
    expect(concerns(shown, { id: "r0" })).toBe(false);
    expect(concerns(undefined, { id: "r1" })).toBe(false);
  });
  it("keep one progress row per file, in file order", () => {
    const row = (index: number, percent: number) => ({ index, percent, name: `f${index}`, phase: "upload", total: 2 }) as UploadProgress;
    const rows = withProgress(withProgress(withProgress([], row(1, 10)), row(0, 50)), row(1, 90));
    expect(rows.map((r) => [r.index, r.percent])).toEqual([[0, 50], [1, 90]]);
  });
});

describe("the pop-up's request state", () => {
  const req = (id: string) => ({ id, req_type: "bulk_sign" }) as WsRequestInfo;
  const row = (id: string, index: number): UploadProgress => ({ id, index, name: `f${index}`, percent: 50, phase: "upload", total: 2 });
  const bulk: BulkReady = { id: "r1", files: [{ name: "a.pdf", path: "/tmp/a.pdf" }], stamp: null };
  /** Request "r1" after some of everything: progress, a folder, a PAdES step, a batch. */
  const busy = (): RequestState =>
    [
      (s: RequestState) => popup.progress(s, row("r1", 0)),
      (s: RequestState) => popup.savedDir(s, { id: "r1", path: "/home/u/out" }),
      (s: RequestState) => popup.padesReady(s, { id: "r1" }),
      (s: RequestState) => popup.bulkReady(s, bulk),
    ].reduce((s, step) => step(s)!, popup.show(undefined, req("r1")));

  it("a new request replaces everything of the one before in one step", () => {
    const before = popup.result(busy(), { id: "r1", ok: true, detail: "done" })!;
    expect(before).toMatchObject({ stage: "ended", padesReady: true, savedDir: "/home/u/out", bulk });
    expect(popup.show(before, req("r2"))).toEqual({ request: req("r2"), generation: 2, stage: "form", progress: [], padesReady: false });
  });

  // Each change from its starting state, as the event or the pop-up's answer naming `id` makes it.
  const shown = () => popup.show(undefined, req("r1"));
  const changes: [string, () => RequestState, (s: RequestState, id: string) => RequestState | undefined, Partial<RequestState>][] = [
    ["upload progress", busy, (s, id) => popup.progress(s, row(id, 1)), { progress: [row("r1", 0), row("r1", 1)] }],
    ["saved folder", busy, (s, id) => popup.savedDir(s, { id, path: "/elsewhere" }), { savedDir: "/elsewhere" }],
    ["PAdES first phase", shown, (s, id) => popup.padesReady(s, { id }), { padesReady: true }],
    ["batch ready for placement", shown, (s, id) => popup.bulkReady(s, { ...bulk, id }), { stage: "placing", bulk }],
    ["result", busy, (s, id) => popup.result(s, { id, ok: false, detail: "timeout" }), { stage: "ended", result: { id: "r1", ok: false, detail: "timeout" } }],
    ["approval taken", shown, (s, id) => popup.answered(s, id, "form"), { stage: "running" }],
    ["placement taken", busy, (s, id) => popup.answered(s, id, "placing"), { stage: "running" }],
    ["refusal", shown, (s, id) => popup.refused(s, id), { stage: "ended", result: { id: "r1", ok: false, detail: "user_cancelled" } }],
  ];
  it.each(changes)("%s naming another request changes nothing; naming this one changes it", (_, start, change, expected) => {
    const state = start();
    expect(change(state, "r0")).toBe(state);
    expect(change(state, "r1")).toMatchObject({ ...expected, request: state.request, generation: 1 });
    expect(change(undefined as unknown as RequestState, "r1")).toBeUndefined();
  });

  it("events without an id concern the request shown", () => {
    const { id: _, ...noId } = row("r1", 0);
    expect(popup.progress(shown(), noId as UploadProgress)?.progress).toHaveLength(1);
    expect(popup.savedDir(shown(), { path: "/out" } as { id: string; path: string })?.savedDir).toBe("/out");
    expect(popup.result(shown(), { ok: true, detail: "ok" })?.stage).toBe("ended");
  });

  it("an answer moves its request on only from the step that sent it", () => {
    const placing = busy();
    expect(popup.answered(placing, "r1", "form")).toBe(placing);
    const ended = popup.result(placing, { id: "r1", ok: true, detail: "done" })!;
    expect(popup.answered(ended, "r1", "placing")).toBe(ended);
    expect(popup.refused(ended, "r1")).toBe(ended);
  });

  it("ignores malformed payloads", () => {
    const state = shown();
    expect(popup.result(state, { id: "r1", detail: "no ok" })).toBe(state);
    expect(popup.bulkReady(state, { stamp: null } as unknown as BulkReady)).toBe(state);
    expect(popup.progress(state, null as unknown as UploadProgress)).toBe(state);
  });
});
