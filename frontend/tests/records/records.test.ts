import { emptyState, groupRows, kindLabel, kindTone, moreOffered, nextCount, peerText, rowDirection, sortRows, visibleRows } from "../../src/records/records";
import type { AuditRow } from "../../src/bridge/types";

let nextId = 1;
const row = (over: Partial<AuditRow>): AuditRow => ({
  id: nextId++,
  zaman: Date.now(),
  tip: "oturum_basladi",
  yon: "host",
  karsi: null,
  parmak_izi: null,
  detay: null,
  ...over,
});

describe("records", () => {
  it("labels unknown kinds by their words in the neutral tone", () => {
    expect(kindLabel("yeni_olay")).toBe("yeni olay");
    expect(kindTone("yeni_olay")).toBe("neutral");
    expect(kindLabel("pin_kilitlendi")).toBe("Çok fazla yanlış kod: geçici engel");
    expect(kindTone("pin_kilitlendi")).toBe("err");
    expect(kindLabel("constructor")).toBe("constructor");
  });

  // A host asking for its access code is a step of a connection with one, on either side: neither
  // a refused connection nor a failed one, so it is neither amber nor red, and it is not a warning.
  it("shows the question for the access code as a step, not a refusal or a failure", () => {
    expect(kindLabel("erisim_kodu_istendi")).toBe("Erişim kodu istendi");
    expect(kindTone("erisim_kodu_istendi")).toBe("neutral");
    const asked = [row({ tip: "erisim_kodu_istendi", yon: "viewer" }), row({ tip: "erisim_kodu_istendi", yon: "host" })];
    expect(visibleRows(asked, "", "uyari")).toEqual([]);
    expect(visibleRows(asked, "", "giden")).toEqual([asked[0]]);
  });

  // The user's own cancel of a connection attempt is neither a failure nor a warning: it is shown
  // in the neutral tone as an outgoing row, and the warnings filter leaves it out.
  it("shows the user's own cancel of an attempt as neutral, not as a failed connection", () => {
    expect(kindLabel("baglanti_iptal")).toBe("Bağlantı iptal edildi");
    expect(kindTone("baglanti_iptal")).toBe("neutral");
    const cancelled = [row({ tip: "baglanti_iptal", yon: "viewer" })];
    expect(visibleRows(cancelled, "", "uyari")).toEqual([]);
    expect(visibleRows(cancelled, "", "giden")).toEqual(cancelled);
  });

  it("gives no direction to device-list kinds whatever their yon", () => {
    expect(rowDirection({ tip: "cihaz_engellendi", yon: "host" })).toBeNull();
    expect(rowDirection({ tip: "oturum_basladi", yon: "host" })).toBe("gelen");
    expect(rowDirection({ tip: "baglanti_kuruldu", yon: "viewer" })).toBe("giden");
    expect(rowDirection({ tip: "ayarlar_degisti", yon: "uygulama" })).toBeNull();
    const blocked = row({ tip: "cihaz_engellendi", yon: "host" });
    expect(visibleRows([blocked], "", "gelen")).toEqual([]);
    expect(visibleRows([blocked], "", "uyari")).toEqual([blocked]);
  });

  it("shows a device number in groups of three however it was written, and finds it either way", () => {
    expect(["123456789", "123 456 789", "123-456-789", " 123456789\n"].map((k) => peerText(k))).toEqual(Array(4).fill("123 456 789"));
    expect(peerText("192.168.1.20:47624")).toBe("192.168.1.20:47624");
    expect(peerText("1234567890")).toBe("1234567890");
    expect(peerText(null)).toBe("");
    const r = row({ karsi: "123456789" });
    expect(visibleRows([r], "456 7", "tum")).toEqual([r]);
    expect(visibleRows([r], "34567", "tum")).toEqual([r]);
  });

  it("finds a device number by its digits whichever side has blanks or dashes", () => {
    const stored = ["123456789", "123 456 789", "123-456-789", " 123 456789\n", "123\u00a0456\u00a0789"].map((karsi) => row({ karsi }));
    for (const search of ["123456789", "123 456 789", "123-456-789", "3456", "34 56", " 789 ", "456-78"]) {
      expect(visibleRows(stored, search, "tum"), search).toEqual(stored);
    }
    // Digits that are not in the number, or digits of something that is not a device number.
    expect(visibleRows(stored, "1234567890", "tum")).toEqual([]);
    expect(visibleRows(stored, "135", "tum")).toEqual([]);
    const address = row({ karsi: "192.168.1.20:47624" });
    const longer = row({ karsi: "1234 567 890" });
    expect(visibleRows([address, longer], "16812", "tum")).toEqual([]);
    expect(visibleRows([address, longer], "168.1", "tum")).toEqual([address]);
    expect(visibleRows([address, longer], "4567", "tum")).toEqual([]);
    expect(visibleRows([address, longer], "4 567", "tum")).toEqual([longer]);
  });

  it("searches label, peer, detail and fingerprint with Turkish lower-casing", () => {
    const a = row({ tip: "onay_zaman_asimi" });
    const b = row({ parmak_izi: "abcdef0123" });
    const c = row({ karsi: "IŞIK", detay: "x" });
    expect(visibleRows([a, b, c], "  İSTEK ", "tum")).toEqual([a]);
    expect(visibleRows([a, b, c], "DEF01", "tum")).toEqual([b]);
    expect(visibleRows([a, b, c], "ışık", "tum")).toEqual([c]);
  });

  it("sorts by time then id, newest first", () => {
    const r1 = row({ id: 1, zaman: 10 });
    const r2 = row({ id: 2, zaman: 10 });
    const r3 = row({ id: 3, zaman: 5 });
    expect(sortRows([r3, r1, r2]).map((r) => r.id)).toEqual([2, 1, 3]);
  });

  it("groups by local day under Bugün, Dün and the date", () => {
    const now = new Date(2026, 11, 14, 12, 0, 0);
    const rows = [
      row({ zaman: new Date(2026, 11, 14, 9).getTime() }),
      row({ zaman: new Date(2026, 11, 14, 1).getTime() }),
      row({ zaman: new Date(2026, 11, 13, 23).getTime() }),
      row({ zaman: new Date(2026, 2, 3, 8).getTime() }),
      row({ zaman: NaN }),
    ];
    expect(groupRows(rows, now).map((g) => [g.label, g.rows.length])).toEqual([
      ["Bugün", 2],
      ["Dün", 1],
      ["3 Mart 2026", 1],
      ["Tarihi bilinmeyen", 1],
    ]);
  });

  it("offers more rows only while the list may go on, up to 500", () => {
    const base = { loaded: true, search: "", filter: "tum" as const, held: 100, count: 100 };
    expect(moreOffered(base)).toBe(true);
    expect(moreOffered({ ...base, held: 37 })).toBe(false);
    expect(moreOffered({ ...base, search: "a" })).toBe(false);
    expect(moreOffered({ ...base, filter: "uyari" })).toBe(false);
    let count = 100;
    for (let i = 0; i < 5; i++) count = nextCount(count);
    expect(count).toBe(500);
    expect(moreOffered({ ...base, held: 500, count })).toBe(false);
  });

  it("names the empty card", () => {
    const b = { loaded: true, error: null, held: 3, visible: 0, search: "", filter: "uyari" as const };
    expect(emptyState(b)).toBe("filtered");
    expect(emptyState({ ...b, search: "x" })).toBe("search");
    expect(emptyState({ ...b, filter: "tum" })).toBe("search");
    expect(emptyState({ ...b, held: 0 })).toBe("none");
    expect(emptyState({ ...b, loaded: false, held: 0 })).toBe("loading");
  });
});
