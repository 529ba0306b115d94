import type { ReactNode } from "react";

export type Tone = "ok" | "warn" | "err" | "neutral" | "accent" | "busy";

export function Badge({ tone = "neutral", children }: { tone?: Tone; children: ReactNode }) {
  return <span className={`badge tone-${tone}`}>{children}</span>;
}

export function StatusDot({ tone = "neutral", label }: { tone?: Tone; label?: string }) {
  return <span className={`status-dot tone-${tone}`} role={label ? "img" : undefined} aria-label={label} aria-hidden={label ? undefined : true} />;
}

export function Spinner({ label }: { label?: string }) {
  return <span className="spinner" role={label ? "status" : undefined} aria-label={label} aria-hidden={label ? undefined : true} />;
}

export function LargeNumber({ value }: { value: string }) {
  return <span className="large-number">{value}</span>;
}
