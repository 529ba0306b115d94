import {
  addStartFailure,
  addStarted,
  applyFileEvent,
  clearFinished,
  dismissRow,
  emptyRows,
  requestCancel,
  resetRows,
  statusLine,
  type RowsState,
} from "../../src/files/transferRows";
import { formatSize } from "../../src/files/listing";

const progress = (id: number, up: boolean, bytes: number, total: number, name = "a.bin") => ({ tip: "progress", id, up, bytes, total, name });
const done = (id: number, up: boolean, ok: boolean, msg: string | null = null, name = "a.bin") => ({ tip: "done", id, up, ok, msg, name });
const apply = (s: RowsState, ...evs: unknown[]) => evs.reduce<RowsState>((acc, e) => applyFileEvent(acc, e), s);

describe("transfer rows", () => {
  it("ignores events that are not progress or done, or have no numeric id and boolean up", () => {
    const s = apply(emptyRows(), { tip: "list", id: 1, up: true }, { tip: "progress", id: "1", up: true }, { tip: "done", id: 1, up: 1 }, null);
    expect(s.rows).toHaveLength(0);
  });

  it("follows a download from progress to done and ignores progress after done", () => {
    let s = apply(emptyRows(), progress(7, false, 0, 100, "  rapor.pdf "));
    expect(s.rows[0]).toMatchObject({ key: "d:7", name: "rapor.pdf", status: "active", bytes: 0, total: 100 });
    expect(statusLine(s.rows[0], formatSize)).toBe("İndirilmeyi bekliyor…");
    s = apply(s, progress(7, false, 50, 0, ""));
    expect(s.rows[0]).toMatchObject({ name: "rapor.pdf", bytes: 50, total: 100 });
    expect(statusLine(s.rows[0], formatSize)).toBe("50 bayt / 100 bayt · %50");
    s = apply(s, done(7, false, true));
    expect(s.rows[0]).toMatchObject({ status: "done", bytes: 100 });
    expect(statusLine(s.rows[0], formatSize)).toBe("İndirilenler klasörünüze kaydedildi · 100 bayt");
    const after = apply(s, progress(7, false, 60, 100));
    expect(after).toBe(s);
  });

  it("names the file a download was saved under when that is not its own name", () => {
    const long = `${"a".repeat(251)}.txt`;
    const saved = `${"a".repeat(217)}.txt`;
    let s = apply(emptyRows(), progress(4, false, 10, 10, long), { ...done(4, false, true, null, long), saved_as: saved });
    expect(s.rows[0]).toMatchObject({ name: long, status: "done" });
    expect(statusLine(s.rows[0], formatSize)).toBe(`İndirilenler klasörünüze “${saved}” adıyla kaydedildi · 10 bayt`);
    s = apply(s, progress(5, false, 10, 10, "x.txt"), { ...done(5, false, true, null, "x.txt"), saved_as: "x (1).txt" });
    expect(statusLine(s.rows[0], formatSize)).toBe("İndirilenler klasörünüze “x (1).txt” adıyla kaydedildi · 10 bayt");
  });

  it("keeps up and down transfers of the same id apart", () => {
    const s = apply(emptyRows(), progress(1, true, 1, 2), progress(1, false, 1, 2));
    expect(s.rows.map((r) => r.key)).toEqual(["d:1", "u:1"]);
    expect(statusLine({ ...s.rows[1], bytes: 0 }, formatSize)).toBe("Gönderilmeyi bekliyor…");
  });

  it("shows a cancelled transfer as cancelled, not failed", () => {
    let s = apply(emptyRows(), progress(3, true, 10, 100));
    s = requestCancel(s, "u:3");
    expect(statusLine(s.rows[0], formatSize)).toBe("İptal ediliyor…");
    s = apply(s, done(3, true, false, "kesildi"));
    expect(s.rows[0].status).toBe("cancelled");
    expect(statusLine(s.rows[0], formatSize)).toBe("İptal edildi");
  });

  it("shows a started transfer at once and leaves rows its events already made", () => {
    let s = addStarted(emptyRows(), true, 9, "  rapor.pdf ");
    expect(s.rows[0]).toMatchObject({ key: "u:9", id: 9, name: "rapor.pdf", status: "active", bytes: 0, total: 0 });
    expect(statusLine(s.rows[0], formatSize)).toBe("Gönderilmeyi bekliyor…");
    s = apply(s, progress(9, true, 40, 100, ""));
    expect(s.rows).toHaveLength(1);
    expect(s.rows[0]).toMatchObject({ name: "rapor.pdf", bytes: 40, total: 100 });
    // The command's answer came after the transfer's own events: nothing changes.
    const running = apply(emptyRows(), progress(2, false, 30, 100));
    expect(addStarted(running, false, 2, "b")).toBe(running);
    const finished = apply(emptyRows(), done(3, false, true));
    expect(addStarted(finished, false, 3, "c")).toBe(finished);
    const dismissed = dismissRow(requestCancel(addStarted(emptyRows(), false, 4, "d"), "d:4"), "d:4");
    expect(addStarted(dismissed, false, 4, "d").rows).toHaveLength(0);
    expect(addStarted(emptyRows(), false, "4", "d").rows).toHaveLength(0);
  });

  it("gives a failure its message or the default text", () => {
    let s = apply(emptyRows(), done(4, false, false, "  disk dolu "), done(5, false, false, "  "));
    expect(s.rows.map((r) => statusLine(r, formatSize))).toEqual(["Aktarım tamamlanamadı.", "disk dolu"]);
    s = addStartFailure(s, true, "  ", "");
    expect(s.rows[0]).toMatchObject({ key: "x:3", id: null, name: "dosya", status: "failed", message: "Aktarım tamamlanamadı." });
  });

  it("drops the oldest finished row past 60 and never an active one", () => {
    let s = apply(emptyRows(), progress(0, false, 1, 10));
    for (let i = 1; i <= 60; i++) s = apply(s, done(i, false, true));
    expect(s.rows).toHaveLength(60);
    expect(s.rows.some((r) => r.key === "d:0")).toBe(true);
    expect(s.rows.some((r) => r.key === "d:1")).toBe(false);

    let a = emptyRows();
    for (let i = 0; i < 61; i++) a = apply(a, progress(i, true, 1, 10));
    expect(a.rows).toHaveLength(61);
  });

  it("dismisses finished rows and cancelled active rows, ignoring later events of those", () => {
    let s = apply(emptyRows(), progress(1, false, 5, 10), progress(2, false, 5, 10));
    expect(dismissRow(s, "d:1")).toBe(s);
    s = requestCancel(s, "d:1");
    s = dismissRow(s, "d:1");
    expect(s.rows.map((r) => r.key)).toEqual(["d:2"]);
    expect(s.droppedKeys).toEqual(["d:1"]);
    expect(apply(s, done(1, false, false))).toBe(s);
    s = apply(s, done(2, false, true));
    s = clearFinished(s);
    expect(s.rows).toHaveLength(0);
    const r = resetRows({ ...s, droppedKeys: ["d:9"] });
    expect(r).toEqual({ rows: [], droppedKeys: [], nextSeq: s.nextSeq });
  });

  // A small file can finish, and its row be removed, before the command that started it answers.
  it.each([
    ["dismissed", (s: RowsState, key: string) => dismissRow(s, key)],
    ["cleared", (s: RowsState) => clearFinished(s)],
  ])("keeps a finished row that was %s before the command's answer from coming back", (_how, remove) => {
    for (const [up, ok] of [[false, true], [true, true], [true, false]] as const) {
      const key = up ? "u:5" : "d:5";
      let s = apply(emptyRows(), progress(5, up, 10, 10), done(5, up, ok));
      s = remove(s, key);
      expect(s.rows).toHaveLength(0);
      s = addStarted(s, up, 5, "late.bin");
      s = apply(s, progress(5, up, 10, 10));
      expect(s.rows).toEqual([]);
    }
    // A row that failed to start has no id to come back under; removing it remembers nothing.
    const failed = remove(addStartFailure(emptyRows(), true, "x", "y"), "x:1");
    expect(failed.droppedKeys).toEqual([]);
  });
});
