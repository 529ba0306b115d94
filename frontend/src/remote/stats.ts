// Connection health from the host's statistics, and the per-session record the support text reads.

import type { VideoStats } from "../bridge/types";
import type { Grade, RecorderView, SessionRecord } from "../support/supportText";
import { decimalComma } from "../text/measures";

export const GRADE_LABELS: Record<Grade, string> = { good: "Bağlantı iyi", fair: "Bağlantı orta", poor: "Bağlantı zayıf" };
export const GRADE_TONES: Record<Grade, "ok" | "warn" | "err"> = { good: "ok", fair: "warn", poor: "err" };
const RANK: Record<Grade, number> = { good: 0, fair: 1, poor: 2 };

export interface Sample {
  drawnFps: number | null;
  fps: number | null;
  kbps: number | null;
  rttMs: number | null;
  lossPct: number | null;
  droppedRecent: number;
  hostSkipped: number | null;
  decodeMs: number | null;
  encodeMs: number | null;
  captureFps: number | null;
  // Nothing (no picture, no packet) has come from the host for about 2 s.
  hostSilent?: boolean;
}

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

// A decoding time older than this says nothing about the pictures of now.
export const DECODE_FRESH_MS = 3000;

// One measurement from the host's statistics event and what this view measured itself: the
// pictures drawn in the last second and the last picture's decoding time (with when it was taken).
export function statsSample(s: VideoStats, drawnFps: number | null, decode: { ms: number | null; at: number }, now: number): Sample {
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);
  const silent = s.host_silent === true;
  return {
    // Nothing has been drawn since the host went quiet, whatever the last second's rate was.
    drawnFps: silent ? 0 : drawnFps,
    fps: num(s.fps),
    kbps: num(s.kbps),
    rttMs: num(s.rtt_ms),
    lossPct: num(s.loss_pct),
    droppedRecent: num(s.dropped_recent) ?? 0,
    hostSkipped: num(s.host_skipped),
    decodeMs: decode.ms !== null && now - decode.at < DECODE_FRESH_MS ? decode.ms : null,
    encodeMs: num(s.encode_ms),
    captureFps: num(s.capture_fps),
    hostSilent: silent,
  };
}

function gradeUpTo(v: number, good: number, fair: number): Grade {
  return v <= good ? "good" : v <= fair ? "fair" : "poor";
}

// What the label blames: the link between the two computers, or one of the computers when the
// worst measure is the picture's decoding here or its encoding at the host.
type Cause = "link" | "here" | "host";

const CAUSE_LABELS: Record<Exclude<Cause, "link">, string> = { here: "Bu bilgisayar yavaş", host: "Karşı bilgisayar yavaş" };

export interface Health {
  grade: Grade;
  reasons: string[];
  // "Bağlantı …" when the link is as bad as the worst measure; otherwise the computer that is slow.
  label: string;
}

// A host that stopped answering: its last figures no longer say anything about the link.
export const HOST_SILENT_LABEL = "Karşı bilgisayardan yanıt gelmiyor";

export function gradeSample(s: Sample): Health {
  if (s.hostSilent) return { grade: "poor", reasons: [], label: HOST_SILENT_LABEL };
  const parts: [Grade, string, Cause][] = [];
  if (finite(s.rttMs) && s.rttMs >= 0) parts.push([gradeUpTo(s.rttMs, 60, 150), `Gecikme yüksek (${Math.round(s.rttMs)} ms)`, "link"]);
  if (finite(s.lossPct)) {
    const g: Grade = s.lossPct < 1 ? "good" : s.lossPct < 5 ? "fair" : "poor";
    parts.push([g, `Paket kaybı var (%${decimalComma(s.lossPct)})`, "link"]);
  }
  const skipped = (finite(s.droppedRecent) ? Math.max(0, s.droppedRecent) : 0) + (finite(s.hostSkipped) ? Math.max(0, s.hostSkipped) : 0);
  parts.push([gradeUpTo(skipped, 0, 5), "Bağlantı yetişemediği için kareler atlanıyor", "link"]);
  if (finite(s.decodeMs)) parts.push([gradeUpTo(s.decodeMs, 20, 40), "Görüntü bu bilgisayarda yavaş açılıyor", "here"]);
  if (finite(s.encodeMs)) parts.push([gradeUpTo(s.encodeMs, 25, 50), "Karşı bilgisayar görüntüyü yavaş hazırlıyor", "host"]);
  let grade: Grade = "good";
  const reasons: string[] = [];
  for (const [g, reason] of parts) {
    if (RANK[g] > RANK[grade]) grade = g;
    if (g !== "good") reasons.push(reason);
  }
  const causes = new Set(parts.filter(([g]) => g === grade).map(([, , c]) => c));
  let label = GRADE_LABELS[grade];
  if (grade !== "good" && !causes.has("link")) label = causes.size === 1 ? CAUSE_LABELS[[...causes][0] as "here" | "host"] : "İki bilgisayar da yavaş";
  return { grade, reasons, label };
}

export function rttText(ms: unknown): string {
  if (!finite(ms) || ms < 0) return "-";
  if (ms < 1) return "<1 ms";
  return `${Math.round(ms)} ms`;
}

export function msText(ms: number): string {
  return `${decimalComma(ms)} ms`;
}

class Acc {
  sum = 0;
  count = 0;
  max = Number.NEGATIVE_INFINITY;
  add(v: number | null) {
    if (!finite(v)) return;
    this.sum += v;
    this.count++;
    if (v > this.max) this.max = v;
  }
  get mean() {
    return this.count > 0 ? this.sum / this.count : null;
  }
  get worst() {
    return this.count > 0 ? this.max : null;
  }
}

export class StatsRecorder {
  private meta: SessionRecord | null = null;
  private fpsAcc = new Acc();
  private kbpsAcc = new Acc();
  private rttAcc = new Acc();
  private lossAcc = new Acc();
  private decodeAcc = new Acc();
  private encodeAcc = new Acc();
  private droppedTotal = 0;
  private hostSkippedTotal: number | null = null;
  private samples = 0;
  private worst: Grade | null = null;
  private last: Grade | null = null;

  begin(meta: Omit<SessionRecord, "endedAt">): void {
    this.meta = { ...meta, endedAt: null };
    this.fpsAcc = new Acc();
    this.kbpsAcc = new Acc();
    this.rttAcc = new Acc();
    this.lossAcc = new Acc();
    this.decodeAcc = new Acc();
    this.encodeAcc = new Acc();
    this.droppedTotal = 0;
    this.hostSkippedTotal = null;
    this.samples = 0;
    this.worst = null;
    this.last = null;
  }

  update(fields: Partial<SessionRecord>): void {
    if (this.meta) this.meta = { ...this.meta, ...fields };
  }

  record(s: Sample): Health | null {
    if (!this.meta) return null;
    const result = gradeSample(s);
    this.fpsAcc.add(s.drawnFps);
    this.kbpsAcc.add(s.kbps);
    if (finite(s.rttMs) && s.rttMs >= 0) this.rttAcc.add(s.rttMs);
    this.lossAcc.add(s.lossPct);
    this.decodeAcc.add(s.decodeMs);
    this.encodeAcc.add(s.encodeMs);
    this.droppedTotal += Math.max(0, finite(s.droppedRecent) ? s.droppedRecent : 0);
    if (finite(s.hostSkipped)) this.hostSkippedTotal = (this.hostSkippedTotal ?? 0) + Math.max(0, s.hostSkipped);
    this.samples++;
    if (this.worst === null || RANK[result.grade] > RANK[this.worst]) this.worst = result.grade;
    this.last = result.grade;
    return result;
  }

  end(at: number): void {
    if (this.meta && this.meta.endedAt === null) this.meta = { ...this.meta, endedAt: at };
  }

  snapshot(): RecorderView {
    if (!this.meta) return { session: null, summary: null };
    const summary =
      this.samples === 0
        ? null
        : {
            samples: this.samples,
            drawnFps: this.fpsAcc.mean,
            kbps: this.kbpsAcc.mean,
            rttMean: this.rttAcc.mean,
            rttWorst: this.rttAcc.worst,
            lossMean: this.lossAcc.mean,
            lossWorst: this.lossAcc.worst,
            decodeMean: this.decodeAcc.mean,
            decodeWorst: this.decodeAcc.worst,
            encodeMean: this.encodeAcc.mean,
            encodeWorst: this.encodeAcc.worst,
            droppedTotal: this.droppedTotal,
            hostSkippedTotal: this.hostSkippedTotal,
            worstGrade: this.worst,
            lastGrade: this.last,
          };
    return { session: { ...this.meta }, summary };
  }
}

// One recorder for the page: it keeps the last session's record after the view closes.
export const sessionStats = new StatsRecorder();
