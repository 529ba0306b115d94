import {
  bannerVersion,
  checkButtonLabel,
  checkedAtText,
  checkResultLine,
  installFailureStep,
  notesItems,
  sectionLine,
  stateLine,
  watchInstalling,
  NOT_STARTED_TEXT,
  type UpdateStateView,
} from "../../src/updates/updates";

const state = (over: Partial<UpdateStateView>): UpdateStateView => ({
  status: "bosta",
  current_version: "1.4.0",
  latest_version: null,
  available_version: null,
  progress_percent: null,
  error: null,
  checked_at: null,
  notes: null,
  session_active: false,
  sharing: false,
  ...over,
});

describe("update screens", () => {
  it("says once that no check was made yet, and gives a checked time to the minute", () => {
    for (const checked of [null, ""]) {
      const s = state({ checked_at: checked });
      const said = [checkedAtText(s.checked_at), sectionLine(s, null).text].filter((t) => t.includes("Henüz denetlenmedi"));
      expect(said).toEqual(["Henüz denetlenmedi."]);
    }
    expect(checkedAtText("not a time")).toBe("—");
    const at = new Date(2026, 2, 5, 7, 9, 30);
    expect(checkedAtText(at.toISOString())).toBe("05.03.2026 07:09");
  });

  it("splits notes into items without marks or final stops, first letter upper-cased the Turkish way", () => {
    expect(notesItems("ilk madde; - ikinci madde.\r\n• üçüncü")).toEqual(["İlk madde", "İkinci madde", "Üçüncü"]);
    expect(notesItems(null)).toEqual([]);
    expect(notesItems(" ; \n ")).toEqual([]);
    expect(notesItems("a".repeat(301))[0]).toBe("A" + "a".repeat(299) + "…");
    expect(notesItems(Array.from({ length: 40 }, (_, i) => `m${i}`).join(";"))).toHaveLength(30);
  });

  it("shows the rounded progress in the status line", () => {
    expect(stateLine(state({ status: "indiriliyor", available_version: "1.5.0", progress_percent: 42.6 }))).toEqual({
      tone: "busy",
      text: "Sürüm 1.5.0 indiriliyor (%43)…",
    });
    expect(stateLine(state({ status: "indiriliyor" })).text).toBe("Yeni sürüm indiriliyor…");
    expect(stateLine(null).text).toBe("Güncelleme durumu okunuyor…");
    expect(stateLine(state({ checked_at: "2026-12-14T10:00:00Z" })).text).toBe("T-VANO güncel.");
    expect(stateLine(state({ error: "olmadı", available_version: "2" }))).toEqual({ tone: "warn", text: "olmadı" });
  });

  it("in a build that cannot update itself, says so without a warning and never that it has not checked yet", () => {
    const plain = "Bu derlemede güncellemeler ayarlanmamış.";
    expect(stateLine(state({ configured: false }))).toEqual({ tone: "info", text: plain });
    expect(stateLine(state({ configured: false, checked_at: "2026-12-14T10:00:00Z", error: "anahtar yok" }))).toEqual({ tone: "info", text: "anahtar yok" });
    expect(stateLine(state({ configured: true, error: "olmadı" }))).toEqual({ tone: "warn", text: "olmadı" });
  });

  it("shows a manual result only while the updater is idle", () => {
    const busy = checkResultLine({ in_progress: true });
    expect(busy.text).toBe("Denetim ya da indirme zaten sürüyor; sonucu burada görünecek.");
    expect(sectionLine(state({}), busy)).toBe(busy);
    expect(sectionLine(state({ status: "indiriliyor" }), busy).text).toBe("Yeni sürüm indiriliyor…");
    expect(checkResultLine({ latest_version: "1.4.0" }).text).toBe("T-VANO güncel (son sürüm 1.4.0).");
    expect(checkResultLine({ update_available: true, latest_version: "1.5.0" }).text).toBe("Sürüm 1.5.0 bulundu.");
  });

  it("labels the check button", () => {
    expect(checkButtonLabel(state({}), false)).toEqual({ label: "Şimdi denetle", disabled: false });
    expect(checkButtonLabel(state({ status: "indiriliyor" }), true)).toEqual({ label: "İndiriliyor…", disabled: true });
    expect(checkButtonLabel(state({}), true)).toEqual({ label: "Denetleniyor…", disabled: true });
  });

  it("hides the banner only for the dismissed version", () => {
    expect(bannerVersion(state({ status: "hazir", available_version: "1.5.0" }), "1.5.0")).toBeNull();
    expect(bannerVersion(state({ status: "hazir", available_version: "1.5.1" }), "1.5.0")).toBe("1.5.1");
    expect(bannerVersion(state({ status: "bosta", available_version: "1.5.1" }), null)).toBeNull();
  });

  it("moves to failed about 5 s after an install whose status never became kuruluyor", () => {
    const s0 = { step: "installing" as const, startedAt: 1000, seen: false };
    expect(watchInstalling(s0, state({ status: "hazir" }), 5000)).toBe(s0);
    expect(watchInstalling(s0, state({ status: "hazir" }), 6000)).toEqual({ step: "failed", declined: false, message: NOT_STARTED_TEXT });
    const seen = watchInstalling(s0, state({ status: "kuruluyor" }), 2000);
    expect(seen).toEqual({ ...s0, seen: true });
    expect(watchInstalling(seen, state({ status: "hazir", error: "kurulamadı" }), 2500)).toEqual({
      step: "failed",
      declined: false,
      message: "kurulamadı",
    });
    expect(watchInstalling(s0, null, 99999)).toBe(s0);
  });

  it("tells a busy session and a declined approval apart from other failures", () => {
    expect(installFailureStep("update_session_active", "açık")).toEqual({ step: "session", message: "açık" });
    expect(installFailureStep("update_elevation_declined", "").step).toBe("failed");
    expect(installFailureStep("x", "")).toEqual({ step: "failed", declined: false, message: "Güncelleme başlatılamadı." });
  });
});
