import { formatDeviceId } from "../text/format";

export type TargetKind = "empty" | "invalid" | "device_id" | "address" | "name";

export interface ParsedTarget {
  kind: TargetKind;
  value: string;
  hint: string;
}

export const GENERAL_HINT = "9 haneli cihaz numarası, adres (ör. 192.168.1.20) ya da bilgisayar adı yazın.";

export function isValidPort(text: string): boolean {
  if (!/^[0-9]{1,5}$/.test(text)) return false;
  const n = Number(text);
  return n >= 1 && n <= 65535;
}

// A port that is there but is not one: the hint names it, since the address before it may be fine.
export function badPortHint(port: string, hostMissing = false): string {
  const what = port === "" ? "“:” işaretinden sonra bağlantı noktası eksik" : `“${port}” geçerli bir bağlantı noktası değil`;
  return `${hostMissing ? "Adres eksik; " : ""}${what}: 1 ile 65535 arasında bir sayı olmalı.`;
}

export function canConnect(kind: TargetKind): boolean {
  return kind === "device_id" || kind === "address" || kind === "name";
}

const namePattern = /^([\p{L}\p{N}](?:[\p{L}\p{N}\-_.]*[\p{L}\p{N}])?)(?::([^:]*))?$/u;

// A link copied from a browser's address bar: scheme, host (with its port), then a path.
const linkPattern = /^([A-Za-z][A-Za-z0-9+.-]*):\/\/(?:[^/?#@]*@)?([^/?#]*)(?:[/?#].*)?$/;

export function parseTarget(raw: string): ParsedTarget {
  const text = raw.trim();
  if (text === "") return { kind: "empty", value: "", hint: GENERAL_HINT };
  if (text.length > 260) return { kind: "invalid", value: text, hint: "Yazdığınız metin çok uzun." };

  const link = linkPattern.exec(text);
  if (link) {
    const inner = link[2] === "" ? null : parseTarget(link[2]);
    if (inner && (inner.kind === "address" || inner.kind === "name")) {
      return { kind: inner.kind, value: inner.value, hint: `Bağlantıdaki adres kullanılacak: ${inner.value}` };
    }
    if (inner && inner.kind === "invalid") return { kind: "invalid", value: text, hint: inner.hint };
    return { kind: "invalid", value: text, hint: `Adresi “${link[1]}://” olmadan yazın. Örnek: 192.168.1.20` };
  }

  if (/^[0-9\s-]+$/.test(text)) {
    const digits = text.replace(/[\s-]/g, "");
    if (digits.length === 9) return { kind: "device_id", value: digits, hint: `Cihaz numarası: ${formatDeviceId(digits)}` };
    return { kind: "invalid", value: text, hint: `Cihaz numarası 9 hanelidir; ${digits.length} hane yazdınız.` };
  }

  if (text.startsWith("[")) {
    const m = /^\[([A-Za-z0-9:.%]+)\](?::(.*))?$/.exec(text);
    if (m && m[1].includes(":") && (m[2] === undefined || isValidPort(m[2]))) {
      return { kind: "address", value: text, hint: "Adres" };
    }
    if (m && m[1].includes(":") && m[2] !== undefined) return { kind: "invalid", value: text, hint: badPortHint(m[2]) };
    return { kind: "invalid", value: text, hint: "Adres anlaşılamadı. Örnek: [fe80::1]:47624" };
  }

  if ((text.match(/:/g)?.length ?? 0) >= 2 && /^[A-Za-z0-9:.%]+$/.test(text)) {
    return { kind: "address", value: text, hint: "Adres" };
  }

  if (/^[0-9.:]+$/.test(text)) {
    const m = /^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})(?::(.*))?$/.exec(text);
    const groupsFit = m !== null && [m[1], m[2], m[3], m[4]].every((g) => Number(g) <= 255);
    if (m && groupsFit && (m[5] === undefined || isValidPort(m[5]))) {
      return { kind: "address", value: text, hint: "Adres" };
    }
    if (m && groupsFit && m[5] !== undefined) return { kind: "invalid", value: text, hint: badPortHint(m[5]) };
    const bare = /^:([0-9]*)$/.exec(text);
    if (bare && !isValidPort(bare[1])) return { kind: "invalid", value: text, hint: badPortHint(bare[1], true) };
    return { kind: "invalid", value: text, hint: "Adres eksik ya da hatalı görünüyor. Örnek: 192.168.1.20" };
  }

  const m = namePattern.exec(text);
  if (m && (m[2] === undefined || isValidPort(m[2]))) {
    return { kind: "name", value: text, hint: `Bilgisayar adı: ${m[1]}` };
  }
  if (m && m[2] !== undefined) return { kind: "invalid", value: text, hint: badPortHint(m[2]) };
  return { kind: "invalid", value: text, hint: GENERAL_HINT };
}
