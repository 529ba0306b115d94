// The settings page edits a local form, never the settings themselves. This
// module builds the form from the saved settings, folds in settings that
// change elsewhere while the user edits, checks what it can before sending,
// and builds the partial record that is sent. The native side decides.

export type Quality = "low" | "balanced" | "high";

export interface DeviceRule {
  fingerprint_hex: string;
  label: string | null;
}

export interface DeviceRuleView extends DeviceRule {
  fingerprint_display: string;
  device_id: string | null;
}

export interface SettingsView {
  port: number;
  host_name: string;
  viewer_name: string;
  pin_enabled: boolean;
  pin_unreadable: boolean;
  monitor_index: number;
  quality: Quality;
  file_sharing: boolean;
  share_dir: string | null;
  share_dir_default: string | null;
  bind_addr: string | null;
  allowlist_enabled: boolean;
  allowed_devices: DeviceRuleView[];
  blocked_devices: DeviceRuleView[];
  internet_enabled: boolean;
  rendezvous_server: string;
  rendezvous_fingerprint: string;
  rendezvous_custom: boolean;
  internet_configured: boolean;
  // Whether this build came with a rendezvous server of its own (empty fields then mean that one).
  rendezvous_builtin?: boolean;
  needs_review: boolean;
}

export interface SettingsForm {
  host_name: string;
  viewer_name: string;
  port: string;
  monitor_index: number;
  quality: Quality;
  file_sharing: boolean;
  share_dir: string;
  bind_addr: string;
  allowlist_enabled: boolean;
  allowed: DeviceRule[];
  blocked: DeviceRule[];
  internet_enabled: boolean;
  rendezvous_server: string;
  rendezvous_fingerprint: string;
}

const str = (v: unknown) => (typeof v === "string" ? v : "");

function rules(list: unknown): DeviceRule[] {
  if (!Array.isArray(list)) return [];
  return list
    .filter((d) => d !== null && typeof d === "object" && typeof (d as DeviceRule).fingerprint_hex === "string")
    .map((d) => {
      const label = (d as DeviceRule).label;
      return { fingerprint_hex: (d as DeviceRule).fingerprint_hex, label: typeof label === "string" ? label : null };
    });
}

export function formFromView(v: SettingsView): SettingsForm {
  return {
    host_name: str(v.host_name),
    viewer_name: str(v.viewer_name),
    port: typeof v.port === "number" ? String(v.port) : "",
    monitor_index: typeof v.monitor_index === "number" ? v.monitor_index : 0,
    quality: v.quality === "low" || v.quality === "high" ? v.quality : "balanced",
    file_sharing: v.file_sharing === true,
    share_dir: str(v.share_dir),
    bind_addr: str(v.bind_addr),
    allowlist_enabled: v.allowlist_enabled === true,
    allowed: rules(v.allowed_devices),
    blocked: rules(v.blocked_devices),
    internet_enabled: v.internet_enabled === true,
    rendezvous_server: v.rendezvous_custom ? str(v.rendezvous_server) : "",
    rendezvous_fingerprint: v.rendezvous_custom ? str(v.rendezvous_fingerprint) : "",
  };
}

const labelOf = (r: DeviceRule) => r.label ?? "";

export function sameRules(a: readonly DeviceRule[], b: readonly DeviceRule[]): boolean {
  return (
    a.length === b.length &&
    a.every((r, i) => r.fingerprint_hex === b[i].fingerprint_hex && labelOf(r) === labelOf(b[i]))
  );
}

function mergeRules(form: DeviceRule[], old: DeviceRule[], next: DeviceRule[]): DeviceRule[] {
  if (sameRules(form, old)) return next.map((r) => ({ ...r }));
  const oldBy = new Map(old.map((r) => [r.fingerprint_hex, r]));
  const newBy = new Map(next.map((r) => [r.fingerprint_hex, r]));
  const out: DeviceRule[] = [];
  for (const r of form) {
    const o = oldBy.get(r.fingerprint_hex);
    const n = newBy.get(r.fingerprint_hex);
    if (o && !n) continue; // removed elsewhere
    if (o && n && labelOf(r) === labelOf(o) && labelOf(n) !== labelOf(o)) out.push({ ...r, label: n.label });
    else out.push(r);
  }
  for (const n of next) {
    if (!oldBy.has(n.fingerprint_hex) && !out.some((r) => r.fingerprint_hex === n.fingerprint_hex)) out.push({ ...n });
  }
  return out;
}

const SCALAR_FIELDS = [
  "host_name",
  "viewer_name",
  "port",
  "monitor_index",
  "quality",
  "file_sharing",
  "share_dir",
  "bind_addr",
  "allowlist_enabled",
  "internet_enabled",
  "rendezvous_server",
  "rendezvous_fingerprint",
] as const;

// Fields the user has not touched take the new values; edited ones keep the
// user's values. A device blocked elsewhere leaves the allowed list.
export function mergeForm(form: SettingsForm, oldView: SettingsView, newView: SettingsView): SettingsForm {
  const old = formFromView(oldView);
  const next = formFromView(newView);
  const out = { ...form } as SettingsForm;
  for (const k of SCALAR_FIELDS) {
    if (form[k] === old[k]) (out as unknown as Record<string, unknown>)[k] = next[k];
  }
  out.allowed = mergeRules(form.allowed, old.allowed, next.allowed);
  out.blocked = mergeRules(form.blocked, old.blocked, next.blocked);
  const newlyBlocked = new Set(
    next.blocked.map((r) => r.fingerprint_hex).filter((f) => !old.blocked.some((r) => r.fingerprint_hex === f)),
  );
  out.allowed = out.allowed.filter((r) => !newlyBlocked.has(r.fingerprint_hex));
  return out;
}

export function codePoints(s: string): number {
  return [...s].length;
}

export function portValid(text: string): boolean {
  const t = text.trim();
  if (!/^[0-9]{1,5}$/.test(t)) return false;
  const n = Number(t);
  return n >= 1 && n <= 65535;
}

export function normalizeFingerprint(text: string): string {
  return text.replace(/[\s:-]/g, "").toLowerCase();
}

export function fingerprintAcceptable(text: string): boolean {
  const n = normalizeFingerprint(text);
  return n === "" || /^[0-9a-f]{64}$/.test(n);
}

export function codeValid(code: string): boolean {
  return /^[0-9]{6}$/.test(code) || /^[A-Za-z0-9]{8,64}$/.test(code);
}

export const PORT_MESSAGE = "Bağlantı noktası 1 ile 65535 arasında bir sayı olmalı.";
export const CODE_MESSAGE = "Erişim kodu 6 rakam ya da en az 8 karakterlik harf ve rakam olmalı.";
export const FINGERPRINT_MESSAGE = "Parmak izi 64 karakter olmalı (0-9 ve a-f). Size verilen değeri eksiksiz yapıştırın.";

export interface CodeState {
  typed: string;
  removal: boolean;
}

export const codeChanged = (c: CodeState) => c.removal || c.typed !== "";

export function validationMessage(f: SettingsForm, code: CodeState): string | null {
  const host = f.host_name.trim();
  const viewer = f.viewer_name.trim();
  if (host === "") return "Bu bilgisayarın adı boş olamaz.";
  if (codePoints(host) > 64) return "Bilgisayar adı en çok 64 karakter olabilir.";
  if (viewer === "") return "Görünen adınız boş olamaz.";
  if (codePoints(viewer) > 64) return "Görünen adınız en çok 64 karakter olabilir.";
  if (!portValid(f.port)) return PORT_MESSAGE;
  if (!code.removal && code.typed !== "" && !codeValid(code.typed)) return CODE_MESSAGE;
  if (f.allowlist_enabled && f.allowed.length === 0) {
    return '"Yalnızca izin verilen cihazlar" seçeneği için listeye en az bir cihaz ekleyin.';
  }
  if (!fingerprintAcceptable(f.rendezvous_fingerprint)) return FINGERPRINT_MESSAGE;
  return null;
}

export type SettingsPayload = Partial<{
  host_name: string;
  viewer_name: string;
  port: number;
  monitor_index: number;
  quality: Quality;
  file_sharing: boolean;
  share_dir: string;
  bind_addr: string;
  allowed_devices: DeviceRule[];
  blocked_devices: DeviceRule[];
  allowlist_enabled: boolean;
  internet_enabled: boolean;
  rendezvous_server: string;
  rendezvous_fingerprint: string;
}>;

export interface BuiltPayload {
  payload: SettingsPayload;
  restart: boolean;
  // True when nothing would be sent: no key and the access code unchanged.
  empty: boolean;
}

const ruleOut = (r: DeviceRule): DeviceRule => ({ fingerprint_hex: r.fingerprint_hex, label: r.label ?? null });

export function buildPayload(baseline: SettingsView, f: SettingsForm, code: CodeState): BuiltPayload {
  const b = formFromView(baseline);
  const p: SettingsPayload = {};
  let restart = codeChanged(code);
  const host = f.host_name.trim();
  if (host !== "" && host !== b.host_name) {
    p.host_name = host;
    restart = true;
  }
  const viewer = f.viewer_name.trim();
  if (viewer !== "" && viewer !== b.viewer_name) p.viewer_name = viewer;
  if (portValid(f.port) && Number(f.port.trim()) !== baseline.port) {
    p.port = Number(f.port.trim());
    restart = true;
  }
  if (f.monitor_index !== b.monitor_index) {
    p.monitor_index = f.monitor_index;
    restart = true;
  }
  if (f.quality !== b.quality) {
    p.quality = f.quality;
    if (f.quality === "low" || b.quality === "low") restart = true;
  }
  if (f.file_sharing !== b.file_sharing) {
    p.file_sharing = f.file_sharing;
    restart = true;
  }
  const shareDir = f.share_dir.trim();
  if (shareDir !== b.share_dir) {
    p.share_dir = shareDir;
    restart = true;
  }
  if (f.bind_addr !== b.bind_addr) {
    p.bind_addr = f.bind_addr;
    restart = true;
  }
  if (!sameRules(f.allowed, b.allowed)) p.allowed_devices = f.allowed.map(ruleOut);
  if (!sameRules(f.blocked, b.blocked)) p.blocked_devices = f.blocked.map(ruleOut);
  if (f.allowlist_enabled !== b.allowlist_enabled) p.allowlist_enabled = f.allowlist_enabled;
  if (f.internet_enabled !== b.internet_enabled) {
    p.internet_enabled = f.internet_enabled;
    restart = true;
  }
  const server = f.rendezvous_server.trim();
  if (server !== b.rendezvous_server) {
    p.rendezvous_server = server;
    restart = true;
  }
  if (fingerprintAcceptable(f.rendezvous_fingerprint)) {
    const fp = normalizeFingerprint(f.rendezvous_fingerprint);
    if (fp !== normalizeFingerprint(b.rendezvous_fingerprint)) {
      p.rendezvous_fingerprint = fp;
      restart = true;
    }
  }
  return { payload: p, restart, empty: Object.keys(p).length === 0 && !codeChanged(code) };
}

export function newPinArgument(code: CodeState): string | null {
  if (code.removal) return "";
  return code.typed === "" ? null : code.typed;
}

export interface AddFields {
  fingerprint: string;
  name: string;
}

export const devicePending = (a: AddFields) => a.fingerprint.trim() !== "" || a.name.trim() !== "";

export function isDirty(baseline: SettingsView, f: SettingsForm, code: CodeState, add: AddFields): boolean {
  const b = formFromView(baseline);
  const built = buildPayload(baseline, f, code);
  if (codeChanged(code) || devicePending(add) || Object.keys(built.payload).length > 0) return true;
  if (f.host_name.trim() === "" && b.host_name.trim() !== "") return true;
  if (f.viewer_name.trim() === "" && b.viewer_name.trim() !== "") return true;
  if (!portValid(f.port) && f.port.trim() !== b.port) return true;
  if (
    !fingerprintAcceptable(f.rendezvous_fingerprint) &&
    normalizeFingerprint(f.rendezvous_fingerprint) !== normalizeFingerprint(b.rendezvous_fingerprint)
  ) {
    return true;
  }
  return false;
}

export type FooterTone = "error" | "warn" | "info" | "pending" | "pendingDevice" | "ok" | "plain";

export interface FooterStatus {
  tone: FooterTone;
  text: string;
}

export function footerStatus(args: {
  saveError: string | null;
  validation: string | null;
  running: boolean;
  restart: boolean;
  payloadNotEmpty: boolean;
  devicePending: boolean;
  lastWarning: string | null;
}): FooterStatus {
  if (args.saveError) return { tone: "error", text: args.saveError };
  if (args.validation) return { tone: "warn", text: args.validation };
  if (args.running && args.restart) {
    return { tone: "info", text: "Kaydedince paylaşım yeniden başlar; bağlı biri varsa bağlantısı kesilir." };
  }
  if (args.payloadNotEmpty) return { tone: "pending", text: "Kaydedilmemiş değişiklikler var." };
  if (args.devicePending) {
    return {
      tone: "pendingDevice",
      text: "Yazdığınız cihaz henüz listeye eklenmedi. Eklemek için Güvenlik bölümünde “Ekle”ye basın.",
    };
  }
  if (args.lastWarning) return { tone: "ok", text: "Ayarlar kaydedildi; sayfanın başındaki uyarıya bakın." };
  return { tone: "plain", text: "Tüm değişiklikler kayıtlı." };
}

export type AddResult = { ok: true; form: SettingsForm } | { ok: false; error: string };

export function addAllowedDevice(f: SettingsForm, add: AddFields): AddResult {
  const fp = normalizeFingerprint(add.fingerprint);
  if (!/^[0-9a-f]{64}$/.test(fp)) {
    return {
      ok: false,
      error:
        "Parmak izinin tamamını yapıştırın (64 karakter). Karşı taraf bunu “Bu bilgisayar” bölümündeki “Tamamını kopyala” düğmesiyle alabilir.",
    };
  }
  if (f.allowed.some((r) => r.fingerprint_hex === fp)) return { ok: false, error: "Bu cihaz zaten listede." };
  if (f.blocked.some((r) => r.fingerprint_hex === fp)) {
    return { ok: false, error: "Bu cihaz engellenenler listesinde. Önce oradan çıkarın." };
  }
  const label = add.name.trim();
  return { ok: true, form: { ...f, allowed: [...f.allowed, { fingerprint_hex: fp, label: label === "" ? null : label }] } };
}

// The access-code field keeps only ASCII letters and digits, at most 64.
export function filterCode(text: string): string {
  return text.replace(/[^A-Za-z0-9]/g, "").slice(0, 64);
}

export function filterPort(text: string): string {
  return text.replace(/[^0-9]/g, "").slice(0, 5);
}
