// Shared text forms for remote and user-supplied text, numbers and times.

const cleanPattern = /[\p{Cc}\p{Cf}\p{Co}\p{Cs}\p{Zl}\p{Zp}]/gu;

export function cleanText(value: unknown, limit = 64): string {
  if (typeof value !== "string") return "";
  let text = value.slice(0, 4096);
  // A lone surrogate left by the cut counts as a surrogate character too.
  text = text.replace(/[\uD800-\uDFFF]/g, (ch, i: number, s: string) => {
    const code = ch.charCodeAt(0);
    if (code <= 0xdbff) {
      const next = s.charCodeAt(i + 1);
      return next >= 0xdc00 && next <= 0xdfff ? ch : " ";
    }
    const prev = s.charCodeAt(i - 1);
    return prev >= 0xd800 && prev <= 0xdbff ? ch : " ";
  });
  text = text.replace(cleanPattern, " ").replace(/\s+/g, " ").trim();
  const chars = Array.from(text);
  if (chars.length > limit) {
    return chars.slice(0, limit).join("").trimEnd() + "…";
  }
  return text;
}

// The nine digits of a device number however it was written (blanks or dashes between them), or
// null for anything else.
export function deviceIdDigits(value: string | null | undefined): string | null {
  if (!value) return null;
  const digits = value.replace(/[\s-]/g, "");
  return /^[0-9]{9}$/.test(digits) ? digits : null;
}

export function formatDeviceId(value: string | null | undefined): string {
  if (!value) return "";
  const digits = deviceIdDigits(value);
  if (digits) return `${digits.slice(0, 3)} ${digits.slice(3, 6)} ${digits.slice(6)}`;
  return value;
}

const two = (n: number) => String(n).padStart(2, "0");

export function formatDuration(ms: number): string {
  const total = Number.isFinite(ms) && ms > 0 ? Math.floor(ms / 1000) : 0;
  if (total >= 3600) return `${Math.floor(total / 3600)} sa ${two(Math.floor((total % 3600) / 60))} dk`;
  if (total >= 60) return `${Math.floor(total / 60)} dk ${two(total % 60)} sn`;
  return `${total} sn`;
}

function asDate(value: number | Date): Date {
  return value instanceof Date ? value : new Date(value);
}

export function formatClock(value: number | Date): string {
  const d = asDate(value);
  if (Number.isNaN(d.getTime())) return "";
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

// Day, month, year, hours and minutes: the form of a moment that a minute resolves.
export function formatDateMinutes(value: number | Date): string {
  const d = asDate(value);
  if (Number.isNaN(d.getTime())) return "";
  return `${two(d.getDate())}.${two(d.getMonth() + 1)}.${d.getFullYear()} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function formatDateTime(value: number | Date): string {
  const d = asDate(value);
  if (Number.isNaN(d.getTime())) return "";
  return `${two(d.getDate())}.${two(d.getMonth() + 1)}.${d.getFullYear()} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}
