// The plain-text summary of this computer and of the current or last remote
// session that a user pastes into a problem report. It is built anew for
// every copy, redacted as a whole, and kept nowhere.

import { encoderText, rateText } from "../text/measures";
import { redactSupportText } from "./redact";

export interface SupportInfoView {
  app_version: string;
  windows: string;
  gpus: string[];
  local_encoder: string | null;
  local_encoder_hardware: boolean | null;
}

export type Grade = "good" | "fair" | "poor";

export interface SessionMeta {
  route: string;
  remoteCursor: boolean;
  width: number;
  height: number;
  encoder: string;
  hardware: boolean | null;
  start: number;
  end: number | null;
}

export interface StatsSummary {
  samples: number;
  meanDrawnFps: number | null;
  meanKbps: number | null;
  meanRtt: number | null;
  worstRtt: number | null;
  meanLoss: number | null;
  worstLoss: number | null;
  meanDecode: number | null;
  worstDecode: number | null;
  meanEncode: number | null;
  worstEncode: number | null;
  droppedTotal: number;
  hostSkippedTotal: number | null;
  worstGrade: Grade;
  lastGrade: Grade;
}

export interface RecorderSnapshot {
  meta: SessionMeta | null;
  summary: StatsSummary | null;
}

function oneDecimal(v: number): string {
  const r = Math.round(v * 10) / 10;
  return String(r).replace(".", ",");
}

const ms = (v: number | null | undefined) =>
  typeof v === "number" && Number.isFinite(v) ? `${oneDecimal(v)} ms` : "-";
const percent = (v: number | null | undefined) =>
  typeof v === "number" && Number.isFinite(v) ? `%${oneDecimal(v)}` : "ölçülemedi";
const GRADE: Record<Grade, string> = { good: "iyi", fair: "orta", poor: "zayıf" };
const ROUTE: Record<string, string> = {
  local: "yerel ağ",
  direct: "doğrudan (internet)",
  relay: "aktarma sunucusu üzerinden",
};

export function sessionDuration(ms: number): string {
  const s = Math.max(0, Math.round(ms / 1000));
  if (s >= 3600) return `${Math.floor(s / 3600)} sa ${Math.floor((s % 3600) / 60)} dk`;
  if (s >= 60) return `${Math.floor(s / 60)} dk ${s % 60} sn`;
  return `${s} sn`;
}

const two = (n: number) => String(n).padStart(2, "0");

export function buildSupportText(info: SupportInfoView | null, snap: RecorderSnapshot, now: Date): string {
  const lines: string[] = ["T-VANO destek bilgisi"];
  lines.push(
    `Tarih: ${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())} ${two(now.getHours())}:${two(now.getMinutes())}`,
  );
  if (info) {
    lines.push(`Uygulama sürümü: ${info.app_version}`);
    lines.push(`İşletim sistemi: ${info.windows}`);
    const gpus = Array.isArray(info.gpus) ? info.gpus : [];
    lines.push(`Ekran kartı: ${gpus.length > 0 ? gpus.join("; ") : "okunamadı"}`);
    if (typeof info.local_encoder === "string" && info.local_encoder !== "") {
      const kind = encoderText(info.local_encoder, info.local_encoder_hardware) ?? "-";
      lines.push(`Bu bilgisayarın paylaşım kodlayıcısı: ${kind} (${info.local_encoder})`);
    }
  } else {
    lines.push("Bilgisayar bilgisi okunamadı.");
  }
  lines.push("");
  const meta = snap.meta;
  if (!meta) {
    lines.push("Bu açılışta uzak oturum yapılmadı.");
    return redactSupportText(lines.join("\n"));
  }
  lines.push(meta.end === null ? "Şu anki oturum:" : "Son oturum:");
  const add = (s: string) => lines.push(`  ${s}`);
  add(`Bağlantı yolu: ${ROUTE[meta.route] ?? "bilinmiyor"}`);
  add(`Süre: ${sessionDuration((meta.end ?? now.getTime()) - meta.start)}`);
  if (meta.width && meta.height) add(`Çözünürlük: ${meta.width}×${meta.height}`);
  const enc = encoderText(meta.encoder, meta.hardware);
  add(
    `Karşı bilgisayarın kodlayıcısı: ${enc === null ? "bilinmiyor (eski sürüm)" : enc + (meta.encoder ? ` (${meta.encoder})` : "")}`,
  );
  add(`Ayrı imleç: ${meta.remoteCursor ? "açık" : "kapalı (imleç görüntünün içinde)"}`);
  const s = snap.summary;
  if (s) {
    add(`Ekrandaki kare hızı: ortalama ${Math.round(s.meanDrawnFps ?? 0)} kare/sn`);
    add(`Görüntü hızı: ortalama ${rateText(s.meanKbps)}`);
    add(`Gecikme: ortalama ${ms(s.meanRtt)}, en kötü ${ms(s.worstRtt)}`);
    add(`Paket kaybı: ortalama ${percent(s.meanLoss)}, en kötü ${percent(s.worstLoss)}`);
    add(`Görüntü açma süresi: ortalama ${ms(s.meanDecode)}, en kötü ${ms(s.worstDecode)}`);
    add(`Karşıda hazırlama süresi: ortalama ${ms(s.meanEncode)}, en kötü ${ms(s.worstEncode)}`);
    add(
      `Atlanan kare: bu bilgisayarda ${s.droppedTotal}, karşı bilgisayarda ${s.hostSkippedTotal === null ? "bilinmiyor" : s.hostSkippedTotal}`,
    );
    add(`Genel durum: son ${GRADE[s.lastGrade]}, en kötü ${GRADE[s.worstGrade]} (${s.samples} ölçüm)`);
  } else {
    add("Ölçüm yok (görüntü gelmedi).");
  }
  return redactSupportText(lines.join("\n"));
}

// The remote view's record of one session, as its recorder keeps it: the route, the picture and
// the encoder as they became known, and when it began and ended.
export interface SessionRecord {
  route: string;
  remoteCursor: boolean;
  width: number | null;
  height: number | null;
  encoder: string | null;
  hardware: boolean | null;
  startedAt: number;
  endedAt: number | null;
}

// The recorder's figures over the session's measurements.
export interface RecordedSummary {
  samples: number;
  drawnFps: number | null;
  kbps: number | null;
  rttMean: number | null;
  rttWorst: number | null;
  lossMean: number | null;
  lossWorst: number | null;
  decodeMean: number | null;
  decodeWorst: number | null;
  encodeMean: number | null;
  encodeWorst: number | null;
  droppedTotal: number;
  hostSkippedTotal: number | null;
  worstGrade: Grade | null;
  lastGrade: Grade | null;
}

// The remote view's session recorder as it answers its snapshot.
export interface RecorderView {
  session: SessionRecord | null;
  summary: RecordedSummary | null;
}

export function fromRecorder(v: RecorderView): RecorderSnapshot {
  const s = v.session;
  const m = v.summary;
  return {
    meta: s
      ? {
          route: s.route,
          remoteCursor: s.remoteCursor,
          width: s.width ?? 0,
          height: s.height ?? 0,
          encoder: s.encoder ?? "",
          hardware: s.hardware,
          start: s.startedAt,
          end: s.endedAt,
        }
      : null,
    summary:
      m && m.samples > 0
        ? {
            samples: m.samples,
            meanDrawnFps: m.drawnFps,
            meanKbps: m.kbps,
            meanRtt: m.rttMean,
            worstRtt: m.rttWorst,
            meanLoss: m.lossMean,
            worstLoss: m.lossWorst,
            meanDecode: m.decodeMean,
            worstDecode: m.decodeWorst,
            meanEncode: m.encodeMean,
            worstEncode: m.encodeWorst,
            droppedTotal: m.droppedTotal,
            hostSkippedTotal: m.hostSkippedTotal,
            worstGrade: m.worstGrade ?? "good",
            lastGrade: m.lastGrade ?? "good",
          }
        : null,
  };
}
