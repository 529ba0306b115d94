import { clampWheel, WHEEL_LIMIT } from "./events";

export const DOM_DELTA_PIXEL = 0;
export const DOM_DELTA_LINE = 1;
export const DOM_DELTA_PAGE = 2;

export function wheelUnits(amount: number, mode: number): number {
  if (!Number.isFinite(amount)) return 0;
  if (mode === DOM_DELTA_LINE) return (amount * 120) / 3;
  if (mode === DOM_DELTA_PAGE) return amount * 120;
  return (amount * 120) / 100;
}

// Fractions of wheel units not yet sent, per axis.
export class WheelAccumulator {
  private rest = [0, 0];

  clear(): void {
    this.rest = [0, 0];
  }

  private axis(i: number, amount: number): number {
    if (amount === 0) return 0;
    let v = this.rest[i];
    if (v !== 0 && Math.sign(v) !== Math.sign(amount)) v = 0;
    v = clampWheel(v + amount);
    const nudged = v + (v > 0 ? 0.000001 : -0.000001);
    const whole = Math.max(-WHEEL_LIMIT, Math.min(WHEEL_LIMIT, Math.trunc(nudged)));
    this.rest[i] = v - whole;
    return whole;
  }

  // Browser deltas (down positive) to whole host wheel units (up positive); null when nothing is due.
  add(deltaX: number, deltaY: number, mode: number): { dx: number; dy: number } | null {
    const dx = this.axis(0, wheelUnits(deltaX, mode));
    const dy = this.axis(1, -wheelUnits(deltaY, mode));
    if (dx === 0 && dy === 0) return null;
    return { dx: dx + 0, dy: dy + 0 };
  }
}
