import { describe, expect, test } from "vitest";
import type { HostState, InternetState } from "../../src/bridge/types";
import { addressText, hostBadge, hostStatusLine } from "../../src/host/hostStatus";
import { hostEventTone } from "../../src/host/hostTones";
import { blockLabel } from "../../src/host/useConsent";
import { consentTimeLimit } from "../../src/host/ConsentDialog";

const internet = (over: Partial<InternetState> = {}): InternetState => ({
  state: "off",
  reason: "host_stopped",
  message: "",
  public_addr: null,
  available: true,
  ...over,
});
const host = (over: Partial<HostState> = {}): HostState => ({
  running: false,
  starting: false,
  addr: null,
  port: null,
  addresses: [],
  pin_enabled: false,
  file_sharing: false,
  share_dir: null,
  session: null,
  pending_consent: null,
  capture: null,
  input_notice: null,
  internet: internet(),
  notice: null,
  ...over,
});

describe("host status line", () => {
  test.each([
    [null, internet({ reason: "not_configured" }), "neutral", "Paylaşımı açana kadar bu bilgisayara kimse bağlanamaz. İnternet bağlantısı henüz yapılandırılmadı; yalnızca aynı ağdan bağlanılabilir."],
    [host(), internet({ reason: "disabled" }), "neutral", "Paylaşımı açana kadar bu bilgisayara kimse bağlanamaz. İnternet üzerinden bağlantı kapalı; yalnızca aynı ağdan bağlanılabilir."],
    [host({ starting: true }), null, "busy", "Paylaşım açılıyor…"],
    [host({ running: true }), null, "neutral", "Yalnız yerel ağ"],
    [host({ running: true }), internet({ state: "registered", reason: null }), "ok", "İnternetten erişilebilir. Karşı taraf cihaz numaranızı yazarak bağlanabilir."],
    [host({ running: true }), internet({ state: "connecting", reason: null }), "busy", "Sunucuya bağlanılıyor… Şu an yalnızca aynı ağdaki bilgisayarlar bağlanabilir."],
    [host({ running: true }), internet({ state: "offline", reason: "rv_unreachable", message: "" }), "warn", "İnternet bağlantısı kurulamadı. Kendiliğinden yeniden denenecek."],
    [host({ running: true }), internet({ state: "off", reason: "disabled" }), "neutral", "Yalnız yerel ağ. İnternet üzerinden bağlantı Ayarlar'dan kapatılmış."],
    [host({ running: true }), internet({ state: "off", reason: "not_configured" }), "neutral", "Yalnız yerel ağ. İnternet bağlantısı henüz yapılandırılmadı."],
  ] as const)("%#", (h, i, tone, text) => {
    const line = hostStatusLine(h as HostState | null, i as InternetState | null);
    expect(line.tone).toBe(tone);
    expect(line.text).toBe(text);
  });
});

describe("host badge, addresses, tones", () => {
  test("badges", () => {
    expect(hostBadge(host({ starting: true })).text).toBe("Açılıyor…");
    expect(hostBadge(host({ running: true })).text).toBe("Açık");
    expect(hostBadge(null).text).toBe("Kapalı");
    const session = { session_id: 1, device_id: "123456789", fingerprint_display: "", fingerprint_hex: "", addr: "", viewer_name: null, started_at: 0, via_relay: false };
    expect(hostBadge(host({ running: true, session })).text).toBe("123 456 789 bağlı");
    expect(hostBadge(host({ running: true, session: { ...session, viewer_name: "x".repeat(50) } })).text).toBe("x".repeat(40) + "… bağlı");
  });
  test("addresses show the port unless it is the default", () => {
    expect(addressText("192.168.1.20", 47624)).toBe("192.168.1.20");
    expect(addressText("192.168.1.20", null)).toBe("192.168.1.20");
    expect(addressText("192.168.1.20", 50000)).toBe("192.168.1.20:50000");
  });
  test.each([
    ["pin_kilitlendi", "err"],
    ["izin_listesi_bos", "warn"],
    ["oturum_basladi", "info"],
  ])("tip %s → %s", (tip, tone) => expect(hostEventTone(tip)).toBe(tone));
  test("consent helpers", () => {
    expect(consentTimeLimit(0)).toBe(60);
    expect(consentTimeLimit(undefined)).toBe(60);
    expect(consentTimeLimit(900)).toBe(600);
    expect(consentTimeLimit(30)).toBe(30);
    expect(blockLabel("a".repeat(50))).toBe("a".repeat(40) + "…");
    expect(blockLabel(null)).toBeNull();
    expect(blockLabel(" \u0000 ")).toBeNull();
  });
});
