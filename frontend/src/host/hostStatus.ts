// The host card's status line and badge, from the host and internet states.
import type { HostState, InternetState } from "../bridge/types";
import { cleanText, formatDeviceId } from "../text/format";

export type StatusTone = "neutral" | "busy" | "ok" | "warn" | "err";

export interface StatusLine {
  tone: StatusTone;
  title: string;
  detail: string | null;
  text: string;
}

export function hostStatusLine(host: HostState | null, internet: InternetState | null): StatusLine {
  const active = Boolean(host && (host.running || host.starting));
  let tone: StatusTone;
  let title: string;
  let detail: string | null;
  if (!host || !active) {
    tone = "neutral";
    title = "Paylaşım kapalı";
    detail = "Paylaşımı açana kadar bu bilgisayara kimse bağlanamaz.";
    if (internet?.reason === "not_configured") detail += " İnternet bağlantısı henüz yapılandırılmadı; yalnızca aynı ağdan bağlanılabilir.";
    else if (internet?.reason === "disabled") detail += " İnternet üzerinden bağlantı kapalı; yalnızca aynı ağdan bağlanılabilir.";
  } else if (host.starting && !host.running) {
    tone = "busy";
    title = "Paylaşım açılıyor…";
    detail = null;
  } else if (!internet) {
    tone = "neutral";
    title = "Yalnız yerel ağ";
    detail = null;
  } else if (internet.state === "registered") {
    tone = "ok";
    title = "İnternetten erişilebilir";
    detail = "Karşı taraf cihaz numaranızı yazarak bağlanabilir.";
  } else if (internet.state === "connecting") {
    tone = "busy";
    title = "Sunucuya bağlanılıyor…";
    detail = "Şu an yalnızca aynı ağdaki bilgisayarlar bağlanabilir.";
  } else if (internet.state === "offline") {
    tone = "warn";
    title = "İnternet bağlantısı kurulamadı";
    detail = internet.message ? internet.message : "Kendiliğinden yeniden denenecek.";
  } else {
    tone = "neutral";
    title = "Yalnız yerel ağ";
    detail =
      internet.reason === "not_configured"
        ? "İnternet bağlantısı henüz yapılandırılmadı."
        : internet.reason === "disabled"
          ? "İnternet üzerinden bağlantı Ayarlar'dan kapatılmış."
          : internet.message || null;
  }
  let text: string;
  if (!active) text = detail ?? title;
  else if (!detail) text = title;
  else text = title.endsWith("…") ? `${title} ${detail}` : `${title}. ${detail}`;
  return { tone, title, detail, text };
}

export interface HostBadge {
  tone: "neutral" | "accent" | "ok";
  text: string;
  spinner: boolean;
  pulse: boolean;
}

export function hostBadge(host: HostState | null): HostBadge {
  if (host && host.starting && !host.running) return { tone: "neutral", text: "Açılıyor…", spinner: true, pulse: false };
  if (host && host.running && host.session) {
    const name = cleanText(host.session.viewer_name ?? "", 40);
    return { tone: "accent", text: `${name || formatDeviceId(host.session.device_id)} bağlı`, spinner: false, pulse: true };
  }
  if (host && host.running) return { tone: "ok", text: "Açık", spinner: false, pulse: true };
  return { tone: "neutral", text: "Kapalı", spinner: false, pulse: false };
}

// "ip" alone on the default port, else "ip:port".
export function addressText(ip: string, port: number | null): string {
  return port === null || port === undefined || port === 47624 ? ip : `${ip}:${port}`;
}
