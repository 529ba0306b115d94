import { describe, expect, test } from "vitest";
import { CursorModel } from "../../src/remote/cursor";
import { encoderText, rateText } from "../../src/text/measures";
import { gradeSample, rttText, StatsRecorder, type Sample } from "../../src/remote/stats";

const sample = (over: Partial<Sample> = {}): Sample => ({
  drawnFps: 30,
  fps: 30,
  kbps: 2000,
  rttMs: 10,
  lossPct: 0,
  droppedRecent: 0,
  hostSkipped: null,
  decodeMs: 5,
  encodeMs: 5,
  captureFps: 30,
  ...over,
});

describe("health grades", () => {
  // The label blames the link only when a link measure is as bad as the worst one; otherwise it
  // names the computer that is slow (decoding here, encoding at the host).
  test.each([
    [{ lossPct: 1 }, "fair", ["Paket kaybı var (%1,0)"], "Bağlantı orta"],
    [{ rttMs: 150 }, "fair", ["Gecikme yüksek (150 ms)"], "Bağlantı orta"],
    [{ rttMs: 151 }, "poor", ["Gecikme yüksek (151 ms)"], "Bağlantı zayıf"],
    [{ droppedRecent: 3, hostSkipped: 3 }, "poor", ["Bağlantı yetişemediği için kareler atlanıyor"], "Bağlantı zayıf"],
    [{ rttMs: 2, decodeMs: 41 }, "poor", ["Görüntü bu bilgisayarda yavaş açılıyor"], "Bu bilgisayar yavaş"],
    [{ encodeMs: 30 }, "fair", ["Karşı bilgisayar görüntüyü yavaş hazırlıyor"], "Karşı bilgisayar yavaş"],
    [{ rttMs: 100, decodeMs: 41 }, "poor", ["Gecikme yüksek (100 ms)", "Görüntü bu bilgisayarda yavaş açılıyor"], "Bu bilgisayar yavaş"],
    [{ rttMs: 200, decodeMs: 41 }, "poor", ["Gecikme yüksek (200 ms)", "Görüntü bu bilgisayarda yavaş açılıyor"], "Bağlantı zayıf"],
    [{ decodeMs: 21, encodeMs: 51 }, "poor", ["Görüntü bu bilgisayarda yavaş açılıyor", "Karşı bilgisayar görüntüyü yavaş hazırlıyor"], "Karşı bilgisayar yavaş"],
    [{ decodeMs: 45, encodeMs: 51 }, "poor", ["Görüntü bu bilgisayarda yavaş açılıyor", "Karşı bilgisayar görüntüyü yavaş hazırlıyor"], "İki bilgisayar da yavaş"],
    [{ rttMs: -1, lossPct: null }, "good", [], "Bağlantı iyi"],
    // A host gone quiet: its last figures were good, but nothing comes any more.
    [{ hostSilent: true }, "poor", [], "Karşı bilgisayardan yanıt gelmiyor"],
    [{ hostSilent: true, rttMs: 200, decodeMs: 41 }, "poor", [], "Karşı bilgisayardan yanıt gelmiyor"],
  ] as const)("%j → %s", (over, grade, reasons, label) => {
    expect(gradeSample(sample(over as Partial<Sample>))).toEqual({ grade, reasons, label });
  });

  test("value texts", () => {
    expect(rateText(1500)).toBe("1,5 Mbit/sn");
    expect(rateText(999.6)).toBe("1000 kbit/sn");
    expect(rateText(0)).toBe("0 kbit/sn");
    expect(rttText(0.4)).toBe("<1 ms");
    expect(rttText(-2)).toBe("-");
    expect(encoderText("NVIDIA NVENC H.264", true)).toBe("NVIDIA ekran kartı");
    expect(encoderText("libx264", false)).toBe("işlemci");
    expect(encoderText("h264_vaapi", true)).toBe("ekran kartı");
    expect(encoderText("x", undefined)).toBeNull();
  });

  test("the recorder keeps the worst and last grades and totals", () => {
    const r = new StatsRecorder();
    expect(r.record(sample())).toBeNull();
    r.begin({ route: "local", remoteCursor: true, width: null, height: null, encoder: null, hardware: null, startedAt: 1 });
    r.record(sample({ rttMs: 200, droppedRecent: -4, hostSkipped: 2 }));
    r.record(sample({ hostSkipped: null }));
    r.end(5);
    r.end(9);
    const snap = r.snapshot();
    expect(snap.session!.endedAt).toBe(5);
    expect(snap.summary).toMatchObject({ samples: 2, droppedTotal: 0, hostSkippedTotal: 2, worstGrade: "poor", lastGrade: "good", rttWorst: 200 });
  });
});

describe("cursor model", () => {
  const rgba = (w: number, h: number) => Buffer.alloc(w * h * 4, 255).toString("base64");
  const shape = (id: number, w = 2, h = 2) => ({ session_id: 1, id, width: w, height: h, hot_x: 1, hot_y: 1, scale: 1, rgba: rgba(w, h) });

  test("shapes of wrong size or length are refused", () => {
    const m = new CursorModel();
    expect(m.addShape(shape(1, 300, 20))).toBe(false);
    expect(m.addShape({ ...shape(2), rgba: rgba(1, 1) })).toBe(false);
    expect(m.addShape(shape(0))).toBe(false);
    expect(m.addShape(shape(3))).toBe(true);
  });

  test("a position naming an unknown shape draws nothing until the shape arrives", () => {
    const m = new CursorModel();
    m.setRemote({ x: 0.5, y: 0.5, visible: true, shape: 9 });
    expect(m.view(0)).toBeNull();
    m.addShape(shape(9));
    expect(m.view(0)).toMatchObject({ x: 0.5, y: 0.5 });
    expect(m.setRemote({ x: 1.5, y: 0.5, visible: true, shape: 9 })).toBe(false);
  });

  test("the 257th shape forgets the oldest; a local position wins for 250 ms", () => {
    const m = new CursorModel();
    for (let i = 1; i <= 257; i++) m.addShape(shape(i));
    expect(m.shapes.has(1)).toBe(false);
    expect(m.images.has(1)).toBe(false);
    expect(m.shapes.size).toBe(256);
    m.setRemote({ x: 0.1, y: 0.1, visible: true, shape: 5 });
    m.local = { x: 0.9, y: 0.9, time: 1000 };
    expect(m.view(1249)).toMatchObject({ x: 0.9 });
    expect(m.view(1250)).toMatchObject({ x: 0.1 });
  });
});
