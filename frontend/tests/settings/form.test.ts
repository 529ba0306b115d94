import {
  addAllowedDevice,
  buildPayload,
  footerStatus,
  formFromView,
  isDirty,
  mergeForm,
  newPinArgument,
  validationMessage,
  type SettingsView,
} from "../../src/settings/form";

const FP = (c: string) => c.repeat(64);
const dev = (fp: string, label: string | null = null) => ({ fingerprint_hex: fp, label, fingerprint_display: "X", device_id: null });

function view(over: Partial<SettingsView> = {}): SettingsView {
  return {
    port: 47624,
    host_name: "masa",
    viewer_name: "ali",
    pin_enabled: false,
    pin_unreadable: false,
    monitor_index: 0,
    quality: "balanced",
    file_sharing: false,
    share_dir: null,
    share_dir_default: "/home/ali/İndirilenler/Molvenia Paylaşım",
    bind_addr: null,
    allowlist_enabled: false,
    allowed_devices: [],
    blocked_devices: [],
    internet_enabled: false,
    rendezvous_server: "sunucu.example:47625",
    rendezvous_fingerprint: FP("e"),
    rendezvous_custom: false,
    internet_configured: true,
    needs_review: false,
    ...over,
  };
}

const noCode = { typed: "", removal: false };
const noAdd = { fingerprint: "", name: "" };

describe("settings form", () => {
  it("is built from the view, hiding the built-in server when not custom", () => {
    const f = formFromView(view({ share_dir: null, bind_addr: "10.0.0.2" }));
    expect(f).toMatchObject({ port: "47624", share_dir: "", bind_addr: "10.0.0.2", rendezvous_server: "", rendezvous_fingerprint: "" });
    const c = formFromView(view({ rendezvous_custom: true }));
    expect(c.rendezvous_server).toBe("sunucu.example:47625");
  });

  it("merges settings changed elsewhere: untouched fields follow, edited ones stay, newly blocked leave the allowed list", () => {
    const old = view({ allowed_devices: [dev(FP("a"), "ofis"), dev(FP("b"), "ev")] });
    const form = { ...formFromView(old), host_name: "benim adım" };
    const next = view({
      host_name: "başka",
      viewer_name: "veli",
      allowed_devices: [dev(FP("a"), "ofis"), dev(FP("b"), "ev")],
      blocked_devices: [dev(FP("b"), "ev")],
    });
    const m = mergeForm(form, old, next);
    expect(m.host_name).toBe("benim adım");
    expect(m.viewer_name).toBe("veli");
    expect(m.allowed.map((r) => r.fingerprint_hex)).toEqual([FP("a")]);
    expect(m.blocked.map((r) => r.fingerprint_hex)).toEqual([FP("b")]);
  });

  it("takes a label edited elsewhere only when the user kept the old label", () => {
    const old = view({ allowed_devices: [dev(FP("a"), "ofis"), dev(FP("b"), "ev"), dev(FP("c"))] });
    const form = formFromView(old);
    form.allowed = [{ fingerprint_hex: FP("a"), label: "benim" }, { fingerprint_hex: FP("b"), label: "ev" }, { fingerprint_hex: FP("d"), label: null }];
    const next = view({ allowed_devices: [dev(FP("a"), "yeni a"), dev(FP("b"), "yeni b"), dev(FP("e"), "eklendi")] });
    const m = mergeForm(form, old, next);
    expect(m.allowed).toEqual([
      { fingerprint_hex: FP("a"), label: "benim" },
      { fingerprint_hex: FP("b"), label: "yeni b" },
      { fingerprint_hex: FP("d"), label: null },
      { fingerprint_hex: FP("e"), label: "eklendi" },
    ]);
  });

  it.each([
    [{ host_name: "  " }, "Bu bilgisayarın adı boş olamaz."],
    [{ host_name: "ş".repeat(65) }, "Bilgisayar adı en çok 64 karakter olabilir."],
    [{ viewer_name: "" }, "Görünen adınız boş olamaz."],
    [{ viewer_name: "😀".repeat(65) }, "Görünen adınız en çok 64 karakter olabilir."],
    [{ port: "0" }, "Bağlantı noktası 1 ile 65535 arasında bir sayı olmalı."],
    [{ port: "65536" }, "Bağlantı noktası 1 ile 65535 arasında bir sayı olmalı."],
    [{ allowlist_enabled: true }, '"Yalnızca izin verilen cihazlar" seçeneği için listeye en az bir cihaz ekleyin.'],
    [{ rendezvous_fingerprint: "abc" }, "Parmak izi 64 karakter olmalı (0-9 ve a-f). Size verilen değeri eksiksiz yapıştırın."],
  ])("refuses %j before sending", (over, message) => {
    expect(validationMessage({ ...formFromView(view()), ...over }, noCode)).toBe(message);
  });

  it.each([
    ["12345", false],
    ["123456", true],
    ["12345a", false],
    ["abcdefgh", true],
    ["a".repeat(64), true],
  ])("checks the typed code %j (valid: %s) unless removal is asked", (typed, ok) => {
    const f = formFromView(view());
    const m = validationMessage(f, { typed, removal: false });
    expect(m === null).toBe(ok);
    expect(validationMessage(f, { typed, removal: true })).toBeNull();
  });

  it("sends only changed fields and predicts the restart", () => {
    const base = view();
    const f = formFromView(base);
    expect(buildPayload(base, f, noCode)).toEqual({ payload: {}, restart: false, empty: true });
    expect(buildPayload(base, { ...f, quality: "high" }, noCode)).toEqual({ payload: { quality: "high" }, restart: false, empty: false });
    expect(buildPayload(base, { ...f, quality: "low" }, noCode).restart).toBe(true);
    expect(buildPayload(base, { ...f, viewer_name: " veli " }, noCode)).toMatchObject({ payload: { viewer_name: "veli" }, restart: false });
    expect(buildPayload(base, { ...f, host_name: "  masa " }, noCode).payload).toEqual({});
    expect(buildPayload(base, { ...f, port: "8080" }, noCode)).toMatchObject({ payload: { port: 8080 }, restart: true });
    expect(buildPayload(base, { ...f, port: "0" }, noCode).payload).toEqual({});
    expect(buildPayload(base, { ...f, rendezvous_fingerprint: "AB:".repeat(32) }, noCode).payload).toEqual({
      rendezvous_fingerprint: "ab".repeat(32),
    });
    expect(buildPayload(base, { ...f, allowed: [{ fingerprint_hex: FP("a"), label: null }] }, noCode).payload).toEqual({
      allowed_devices: [{ fingerprint_hex: FP("a"), label: null }],
    });
    expect(buildPayload(base, f, { typed: "", removal: true })).toEqual({ payload: {}, restart: true, empty: false });
  });

  it("gives the new access code argument", () => {
    expect(newPinArgument({ typed: "", removal: false })).toBeNull();
    expect(newPinArgument({ typed: "123456", removal: false })).toBe("123456");
    expect(newPinArgument({ typed: "123456", removal: true })).toBe("");
  });

  it("is clean after typing and deleting a code, or with blanks in the add fields", () => {
    const base = view();
    const f = formFromView(base);
    expect(isDirty(base, f, { typed: "", removal: false }, { fingerprint: "  ", name: " " })).toBe(false);
    expect(isDirty(base, f, { typed: "1", removal: false }, noAdd)).toBe(true);
    expect(isDirty(base, f, noCode, { fingerprint: "ab", name: "" })).toBe(true);
    expect(isDirty(base, { ...f, host_name: " " }, noCode, noAdd)).toBe(true);
    expect(isDirty(base, { ...f, port: "" }, noCode, noAdd)).toBe(true);
  });

  it("shows the first footer status that applies", () => {
    const base = { saveError: null, validation: null, running: true, restart: false, payloadNotEmpty: false, devicePending: false, lastWarning: null };
    expect(footerStatus(base).text).toBe("Tüm değişiklikler kayıtlı.");
    expect(footerStatus({ ...base, payloadNotEmpty: true }).text).toBe("Kaydedilmemiş değişiklikler var.");
    expect(footerStatus({ ...base, payloadNotEmpty: true, restart: true }).text).toBe(
      "Kaydedince paylaşım yeniden başlar; bağlı biri varsa bağlantısı kesilir.",
    );
    expect(footerStatus({ ...base, lastWarning: "w" }).text).toBe("Ayarlar kaydedildi; sayfanın başındaki uyarıya bakın.");
    expect(footerStatus({ ...base, validation: "v", saveError: "e" })).toEqual({ tone: "error", text: "e" });
  });

  it("adds a device in normalised form and refuses duplicates and blocked ones", () => {
    const f = { ...formFromView(view()), blocked: [{ fingerprint_hex: FP("b"), label: null }] };
    const grouped = "AA AA:AA-AA".repeat(8);
    const r = addAllowedDevice(f, { fingerprint: grouped, name: "  ofis " });
    expect(r).toEqual({ ok: true, form: { ...f, allowed: [{ fingerprint_hex: FP("a"), label: "ofis" }] } });
    if (!r.ok) throw new Error();
    expect(addAllowedDevice(r.form, { fingerprint: FP("a"), name: "" })).toEqual({ ok: false, error: "Bu cihaz zaten listede." });
    expect(addAllowedDevice(f, { fingerprint: FP("B"), name: "" })).toEqual({
      ok: false,
      error: "Bu cihaz engellenenler listesinde. Önce oradan çıkarın.",
    });
    expect(addAllowedDevice(f, { fingerprint: "abc", name: "" }).ok).toBe(false);
  });
});
