// Text forms of the picture's measures that the remote view and the support text both show.

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

export function decimalComma(value: number, digits = 1): string {
  return value.toFixed(digits).replace(".", ",");
}

export function rateText(kbps: unknown): string {
  if (!finite(kbps) || kbps <= 0) return "0 kbit/sn";
  if (kbps < 1000) {
    const r = Math.round(kbps);
    return r >= 1000 ? `${r} kbit/sn` : `${r} kbit/sn`;
  }
  return `${decimalComma(kbps / 1000)} Mbit/sn`;
}

export function encoderText(name: unknown, hardware: unknown): string | null {
  if (typeof name !== "string" || name === "" || typeof hardware !== "boolean") return null;
  if (!hardware) return "işlemci";
  const n = name.toLowerCase();
  if (n.includes("nvidia")) return "NVIDIA ekran kartı";
  if (n.includes("amd") || n.includes("radeon")) return "AMD ekran kartı";
  if (n.includes("intel") || n.includes("quick sync")) return "Intel ekran kartı";
  return "ekran kartı";
}
