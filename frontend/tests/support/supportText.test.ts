import { redactSupportText } from "../../src/support/redact";
import { buildSupportText, type RecorderSnapshot, type SupportInfoView } from "../../src/support/supportText";

const info: SupportInfoView = {
  app_version: "1.4.0",
  windows: "Debian GNU/Linux 12 (bookworm) 6.1.0 192.168.1.20",
  gpus: ["Intel UHD 630", "llvmpipe 10.0.0.1:99"],
  local_encoder: "h264_vaapi",
  local_encoder_hardware: true,
};

describe("redaction", () => {
  it.each([
    ["adres 192.168.1.20:47624 ve 10.0.0.1", "adres [adres] ve [adres]"],
    ["v6 fe80:0:0:1::2 sonu", "v6 [adres] sonu"],
    ["2001:db8::1:2", "[adres]"],
    ["saat 10:40 kalır", "saat 10:40 kalır"],
    ["parmak " + "ab".repeat(32), "parmak [gizli]"],
    ["kısa deadbeef kalır", "kısa deadbeef kalır"],
    ["anahtar ABCD-EFGH-1234 bitti", "anahtar [gizli] bitti"],
    ["iki grup ABCD-EFGH kalır", "iki grup ABCD-EFGH kalır"],
    ["token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIx.sig_1 son", "token [gizli] son"],
  ])("masks %j", (input, out) => {
    expect(redactSupportText(input)).toBe(out);
  });
});

describe("support text", () => {
  const now = new Date(2026, 11, 14, 9, 5);

  it("has five lines when the information failed and no session ran", () => {
    expect(buildSupportText(null, { meta: null, summary: null }, now).split("\n")).toEqual([
      "T-VANO destek bilgisi",
      "Tarih: 2026-12-14 09:05",
      "Bilgisayar bilgisi okunamadı.",
      "",
      "Bu açılışta uzak oturum yapılmadı.",
    ]);
  });

  it("describes an ended session up to its end, with addresses and fingerprints masked", () => {
    const snap: RecorderSnapshot = {
      meta: {
        route: "local",
        remoteCursor: false,
        width: 1920,
        height: 1080,
        encoder: "libx264 " + "cd".repeat(16),
        hardware: false,
        start: now.getTime() - 3_725_000,
        end: now.getTime() - 3_600_000,
      },
      summary: {
        samples: 12,
        meanDrawnFps: 29.6,
        meanKbps: 1500,
        meanRtt: 3.04,
        worstRtt: 12,
        meanLoss: null,
        worstLoss: 0.25,
        meanDecode: 2.96,
        worstDecode: 4,
        meanEncode: null,
        worstEncode: null,
        droppedTotal: 3,
        hostSkippedTotal: null,
        worstGrade: "fair",
        lastGrade: "good",
      },
    };
    const text = buildSupportText(info, snap, now);
    expect(text.split("\n")).toEqual([
      "T-VANO destek bilgisi",
      "Tarih: 2026-12-14 09:05",
      "Uygulama sürümü: 1.4.0",
      "İşletim sistemi: Debian GNU/Linux 12 (bookworm) 6.1.0 [adres]",
      "Ekran kartı: Intel UHD 630; llvmpipe [adres]",
      "Bu bilgisayarın paylaşım kodlayıcısı: ekran kartı (h264_vaapi)",
      "",
      "Son oturum:",
      "  Bağlantı yolu: yerel ağ",
      "  Süre: 2 dk 5 sn",
      "  Çözünürlük: 1920×1080",
      "  Karşı bilgisayarın kodlayıcısı: işlemci (libx264 [gizli])",
      "  Ayrı imleç: kapalı (imleç görüntünün içinde)",
      "  Ekrandaki kare hızı: ortalama 30 kare/sn",
      "  Görüntü hızı: ortalama 1,5 Mbit/sn",
      "  Gecikme: ortalama 3 ms, en kötü 12 ms",
      "  Paket kaybı: ortalama ölçülemedi, en kötü %0,3",
      "  Görüntü açma süresi: ortalama 3 ms, en kötü 4 ms",
      "  Karşıda hazırlama süresi: ortalama -, en kötü -",
      "  Atlanan kare: bu bilgisayarda 3, karşı bilgisayarda bilinmiyor",
      "  Genel durum: son iyi, en kötü orta (12 ölçüm)",
    ]);
  });

  it("says a running session has no measurements before the first picture", () => {
    const text = buildSupportText(null, {
      meta: { route: "x", remoteCursor: true, width: 0, height: 0, encoder: "", hardware: null, start: now.getTime() - 4000, end: null },
      summary: null,
    }, now);
    expect(text.split("\n").slice(4)).toEqual([
      "Şu anki oturum:",
      "  Bağlantı yolu: bilinmiyor",
      "  Süre: 4 sn",
      "  Karşı bilgisayarın kodlayıcısı: bilinmiyor (eski sürüm)",
      "  Ayrı imleç: açık",
      "  Ölçüm yok (görüntü gelmedi).",
    ]);
  });

});

describe("support text from the session recorder", () => {
  it("reads the recorder's snapshot", async () => {
    const { fromRecorder } = await import("../../src/support/supportText");
    expect(fromRecorder({ session: null, summary: null })).toEqual({ meta: null, summary: null });
    const snap = fromRecorder({
      session: { route: "relay", remoteCursor: true, width: null, height: null, encoder: null, hardware: null, startedAt: 5, endedAt: 9 },
      summary: {
        samples: 2, drawnFps: 30, kbps: 800, rttMean: 10, rttWorst: 20, lossMean: 0, lossWorst: 1, decodeMean: 2, decodeWorst: 3,
        encodeMean: null, encodeWorst: null, droppedTotal: 0, hostSkippedTotal: 4, worstGrade: "fair", lastGrade: "good",
      },
    });
    expect(snap.meta).toEqual({ route: "relay", remoteCursor: true, width: 0, height: 0, encoder: "", hardware: null, start: 5, end: 9 });
    expect(snap.summary).toMatchObject({ samples: 2, meanKbps: 800, worstRtt: 20, hostSkippedTotal: 4, worstGrade: "fair" });
  });
});
