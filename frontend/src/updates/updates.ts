import { formatDateMinutes } from "../text/format";
// What the update screens show of the updater's state. The updater itself is
// native; nothing here decides anything but texts and visibility.

export type UpdateStatus = "bosta" | "denetleniyor" | "indiriliyor" | "hazir" | "kuruluyor";

export interface UpdateStateView {
  status: UpdateStatus | string;
  current_version: string;
  latest_version: string | null;
  available_version: string | null;
  progress_percent: number | null;
  error: string | null;
  checked_at: string | null;
  notes: string | null;
  session_active: boolean;
  sharing: boolean;
  // False in a build made without a publisher's signing key: it cannot update itself at all.
  configured?: boolean;
}

export interface UpdateCheckReply {
  in_progress?: boolean;
  error?: string | null;
  ready?: boolean;
  update_available?: boolean;
  latest_version?: string | null;
  [key: string]: unknown;
}

export type LineTone = "ok" | "info" | "warn" | "err" | "busy";

export interface StatusLine {
  tone: LineTone;
  text: string;
}

export const DISMISSED_KEY = "ryn.guncelleme.gizlenen";

// What the updates section says of itself: what the program does, or, in a build without a
// publisher's signing key, plainly that it does not.
export const CONFIGURED_DESCRIPTION = "T-VANO yeni sürümleri kendisi denetler ve indirir; kurmadan önce size sorar.";
export const NOT_CONFIGURED_DESCRIPTION =
  "Bu derlemede güncellemeler ayarlanmamış: T-VANO yeni sürümleri kendisi bulup indiremez. Yeni sürümü, bu paketi aldığınız yerden edinip kurun.";
const NOT_CONFIGURED_LINE = "Bu derlemede güncellemeler ayarlanmamış.";

const nonEmpty = (v: unknown): v is string => typeof v === "string" && v !== "";
const isNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

export function stateLine(s: UpdateStateView | null): StatusLine {
  if (!s) return { tone: "info", text: "Güncelleme durumu okunuyor…" };
  const v = nonEmpty(s.available_version) ? s.available_version : null;
  switch (s.status) {
    case "denetleniyor":
      return { tone: "busy", text: "Yeni sürüm olup olmadığına bakılıyor…" };
    case "indiriliyor":
      return {
        tone: "busy",
        text:
          `${v ? `Sürüm ${v}` : "Yeni sürüm"} indiriliyor` +
          (isNumber(s.progress_percent) ? ` (%${Math.round(s.progress_percent)})` : "") +
          "…",
      };
    case "hazir":
      return { tone: "ok", text: `${v ? `Sürüm ${v}` : "Yeni sürüm"} indirildi ve kurulmaya hazır.` };
    case "kuruluyor":
      return { tone: "busy", text: "Güncelleme kuruluyor; T-VANO birazdan yeniden açılacak." };
  }
  // A build that cannot update itself has nothing to warn about: its checks only say so.
  if (s.configured === false) return { tone: "info", text: nonEmpty(s.error) ? s.error : NOT_CONFIGURED_LINE };
  if (nonEmpty(s.error)) return { tone: "warn", text: s.error };
  if (v) return { tone: "info", text: `Sürüm ${v} çıktı; “Şimdi denetle” ile indirebilirsiniz.` };
  if (nonEmpty(s.checked_at)) return { tone: "ok", text: "T-VANO güncel." };
  return { tone: "info", text: "Henüz denetlenmedi." };
}

export function checkResultLine(reply: UpdateCheckReply): StatusLine {
  const v = nonEmpty(reply.latest_version) ? `Sürüm ${reply.latest_version}` : "Yeni sürüm";
  if (reply.in_progress === true) {
    return { tone: "busy", text: "Denetim ya da indirme zaten sürüyor; sonucu burada görünecek." };
  }
  if (nonEmpty(reply.error)) return { tone: "warn", text: reply.error };
  if (reply.ready === true) return { tone: "ok", text: `${v} indirildi ve kurulmaya hazır.` };
  if (reply.update_available === true) return { tone: "info", text: `${v} bulundu.` };
  return {
    tone: "ok",
    text: nonEmpty(reply.latest_version) ? `T-VANO güncel (son sürüm ${reply.latest_version}).` : "T-VANO güncel.",
  };
}

export function checkFailedLine(message: string | null | undefined): StatusLine {
  return { tone: "warn", text: nonEmpty(message) ? message : "Güncelleme denetlenemedi." };
}

// The line shown in the settings section: a manual check's result while the
// updater is idle, the updater's own line otherwise.
export function sectionLine(s: UpdateStateView | null, manual: StatusLine | null): StatusLine {
  if (manual && (!s || s.status === "bosta")) return manual;
  return stateLine(s);
}

export function checkButtonLabel(s: UpdateStateView | null, manualRunning: boolean): { label: string; disabled: boolean } {
  const status = s?.status;
  const label =
    status === "indiriliyor"
      ? "İndiriliyor…"
      : status === "kuruluyor"
        ? "Kuruluyor…"
        : manualRunning || status === "denetleniyor"
          ? "Denetleniyor…"
          : "Şimdi denetle";
  const disabled = manualRunning || status === "denetleniyor" || status === "indiriliyor" || status === "kuruluyor";
  return { label, disabled };
}

export function bannerVersion(s: UpdateStateView | null, dismissed: string | null): string | null {
  if (!s || s.status !== "hazir" || !nonEmpty(s.available_version)) return null;
  return s.available_version === dismissed ? null : s.available_version;
}

// The "Son denetim" row. Before the first check it shows a dash: the status line under it
// already says "Henüz denetlenmedi.", and the section should not say it twice.
export function checkedAtText(checkedAt: string | null | undefined): string {
  return (nonEmpty(checkedAt) && formatDateMinutes(new Date(checkedAt))) || "—";
}

// Release notes as the list shown in the dialogs.
export function notesItems(notes: unknown): string[] {
  if (typeof notes !== "string") return [];
  const pieces = notes.slice(0, 20000).split(/[;\r\n]+/);
  const out: string[] = [];
  for (const raw of pieces) {
    let p = raw.replace(/[\p{Cc}\p{Cf}]/gu, " ");
    p = p.replace(/^[\s\-•*·]+/u, "");
    p = p.replace(/\s+/g, " ").trim();
    if (p.endsWith(".")) p = p.slice(0, -1);
    if (p === "") continue;
    out.push(p);
    if (out.length === 30) break;
  }
  return out.map((p) => {
    const chars = Array.from(p);
    const cut = chars.length > 300 ? chars.slice(0, 300).join("") + "…" : p;
    const first = Array.from(cut)[0];
    return first.toLocaleUpperCase("tr-TR") + cut.slice(first.length);
  });
}

export type InstallStep =
  | { step: "confirm" }
  | { step: "starting" }
  | { step: "installing"; startedAt: number; seen: boolean }
  | { step: "session"; message: string }
  | { step: "failed"; message: string; declined: boolean };

export const NOT_STARTED_TEXT =
  "Kurulum başlamadı. T-VANO açık kaldı; paylaşımınız ve bağlantılarınız olduğu gibi duruyor. Yeniden deneyebilirsiniz.";
export const DECLINED_TEXT =
  'Güncelleme için yönetici izni gerekiyor. Yeniden denediğinizde açılan parola penceresinde yönetici parolasını girin.';

export function installFailureStep(kind: string, message: string): InstallStep {
  if (kind === "update_session_active") return { step: "session", message };
  if (kind === "update_elevation_declined") return { step: "failed", declined: true, message: message || DECLINED_TEXT };
  return { step: "failed", declined: false, message: message || "Güncelleme başlatılamadı." };
}

// The watch while the installer should be starting: the application closes
// when it does; a status that never reaches (or leaves) "kuruluyor" means it
// did not start.
export function watchInstalling(
  step: InstallStep,
  state: UpdateStateView | null,
  now: number,
): InstallStep {
  if (step.step !== "installing" || !state) return step;
  if (state.status === "kuruluyor") return step.seen ? step : { ...step, seen: true };
  if (step.seen || now - step.startedAt >= 5000) {
    return { step: "failed", declined: false, message: nonEmpty(state.error) ? state.error : NOT_STARTED_TEXT };
  }
  return step;
}
