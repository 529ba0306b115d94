// The records page's view of the audit log: labels and tones of the event
// kinds, directions, search, the kind filter and grouping by day.

import type { AuditRow } from "../bridge/types";
import { cleanText, deviceIdDigits, formatDeviceId } from "../text/format";

export type Tone = "neutral" | "warn" | "err";
export type Direction = "gelen" | "giden" | null;
export type KindFilter = "tum" | "gelen" | "giden" | "uyari";

export const COUNT_STEP = 100;
export const INITIAL_COUNT = 100;
export const MAX_COUNT = 500;
export const REFRESH_MS = 5000;

export const FILTER_OPTIONS: ReadonlyArray<{ value: KindFilter; label: string }> = [
  { value: "tum", label: "Tümü" },
  { value: "gelen", label: "Gelen" },
  { value: "giden", label: "Giden" },
  { value: "uyari", label: "Uyarılar" },
];

const KINDS: Record<string, [string, Tone]> = {
  host_basladi: ["Paylaşım açıldı", "neutral"],
  host_durduruldu: ["Paylaşım kapatıldı", "neutral"],
  host_hata: ["Paylaşım hatası", "err"],
  onay_istegi: ["Bağlantı isteği geldi", "neutral"],
  onaylandi: ["Bağlantı onaylandı", "neutral"],
  reddedildi: ["Bağlantı reddedildi", "warn"],
  onay_zaman_asimi: ["İstek yanıtsız kaldı", "warn"],
  onay_vazgecildi: ["Karşı taraf vazgeçti", "warn"],
  onay_iptal: ["İstek iptal oldu", "warn"],
  baglanti_reddedildi: ["Bağlantı kabul edilmedi", "warn"],
  erisim_kodu_istendi: ["Erişim kodu istendi", "neutral"],
  pin_hatali: ["Yanlış erişim kodu", "err"],
  pin_kilitlendi: ["Çok fazla yanlış kod: geçici engel", "err"],
  oturum_basladi: ["Uzaktan kullanım başladı", "neutral"],
  oturum_bitti: ["Uzaktan kullanım bitti", "neutral"],
  dosya_listelendi: ["Paylaşım klasörü görüntülendi", "neutral"],
  dosya_gonderildi: ["Dosya gönderildi", "neutral"],
  dosya_alindi: ["Dosya alındı", "neutral"],
  dosya_hata: ["Dosya aktarımı başarısız", "err"],
  yakalama_hata: ["Ekran görüntüsü alınamadı", "err"],
  girdi_engellendi: ["Fare/klavye uygulanamadı", "warn"],
  cihaz_engellendi: ["Cihaz engellendi", "warn"],
  cihaz_izinli: ["Cihaza izin verildi", "neutral"],
  cihaz_listeden_cikti: ["Cihaz listeden çıkarıldı", "neutral"],
  kayit_ozet: ["Kayıt özeti", "neutral"],
  internet_acik: ["İnternetten erişilebilir oldu", "neutral"],
  internet_kapali: ["İnternetten erişilemiyor", "warn"],
  izin_listesi_bos: ["İzin listesi boşaldı: kimse bağlanamaz", "warn"],
  baglanti_kuruldu: ["Bağlantı kuruldu", "neutral"],
  baglanti_hata: ["Bağlantı kurulamadı", "err"],
  baglanti_iptal: ["Bağlantı iptal edildi", "neutral"],
  baglanti_kapandi: ["Bağlantı kapandı", "neutral"],
  baglanti_kapatildi: ["Bağlantı kapandı", "neutral"],
  kimlik_degisti: ["Karşı bilgisayarın kimliği değişmiş", "err"],
  dosya_indirildi: ["Dosya indirildi", "neutral"],
  dosya_yuklendi: ["Dosya gönderildi", "neutral"],
  ayarlar_degisti: ["Ayarlar değişti", "neutral"],
  ayarlar_onaylandi: ["Ayarlar onaylandı", "neutral"],
  ayarlar_geri_yuklendi: ["Ayarlar yedekten geri yüklendi", "warn"],
  ayarlar_bozuk: ["Ayar dosyası bozuk bulundu", "err"],
  kimlik_yenilendi: ["Cihaz kimliği yenilendi", "neutral"],
  guncelleme_basladi: ["Güncelleme kurulmaya başlandı", "neutral"],
  guncelleme_hata: ["Güncelleme kurulamadı", "err"],
  paylasim_surduruldu: ["Paylaşım güncellemeden sonra yeniden açıldı", "neutral"],
  paylasim_surdurulemedi: ["Paylaşım güncellemeden sonra açılamadı", "warn"],
  uygulama_coktu: ["Uygulama beklenmedik şekilde kapanmış", "err"],
  uygulama_hatasi: ["Beklenmeyen uygulama hatası", "err"],
  kayit_yazilamadi: ["Olay kayıtları yazılamıyor", "err"],
  kayit_duzeldi: ["Olay kayıtları yeniden yazılıyor", "neutral"],
};

const NO_DIRECTION = new Set([
  "host_basladi",
  "host_durduruldu",
  "host_hata",
  "yakalama_hata",
  "kayit_ozet",
  "internet_acik",
  "internet_kapali",
  "cihaz_engellendi",
  "cihaz_izinli",
  "cihaz_listeden_cikti",
]);

const known = (tip: string) => Object.prototype.hasOwnProperty.call(KINDS, tip);

export function kindLabel(tip: string): string {
  return known(tip) ? KINDS[tip][0] : String(tip).replace(/_/g, " ");
}

export function kindTone(tip: string): Tone {
  return known(tip) ? KINDS[tip][1] : "neutral";
}

export function rowDirection(row: Pick<AuditRow, "tip" | "yon">): Direction {
  if (NO_DIRECTION.has(row.tip)) return null;
  if (row.yon === "host") return "gelen";
  if (row.yon === "viewer") return "giden";
  return null;
}

export function sortRows(rows: readonly AuditRow[]): AuditRow[] {
  return [...rows].sort((a, b) => (b.zaman !== a.zaman ? b.zaman - a.zaman : b.id - a.id));
}

const trLower = (s: string) => s.toLocaleLowerCase("tr-TR");

// The other party as the row shows it: a device number in its groups of three, as everywhere
// else in the program, whether it was written with blanks or without.
export function peerText(karsi: string | null): string {
  return formatDeviceId(cleanText(karsi, 80));
}

// A search made of digits (blanks and dashes between them allowed) looks for a device number by its
// digits alone, so "123456789", "123 456 789" and "456 78" all find the number however the row
// stored it.
const searchDigits = (q: string) => {
  const digits = q.replace(/[\s-]/g, "");
  return /^[0-9]+$/.test(digits) ? digits : null;
};

export function visibleRows(rows: readonly AuditRow[], search: string, filter: KindFilter): AuditRow[] {
  const q = trLower(search.trim());
  const qDigits = searchDigits(q);
  return rows.filter((r) => {
    if (q !== "") {
      const peerDigits = deviceIdDigits(cleanText(r.karsi, 80));
      const byNumber = qDigits !== null && peerDigits !== null && peerDigits.includes(qDigits);
      const hay = trLower([kindLabel(r.tip), r.karsi ?? "", peerText(r.karsi), r.detay ?? "", r.parmak_izi ?? ""].join(" "));
      if (!byNumber && !hay.includes(q)) return false;
    }
    switch (filter) {
      case "tum":
        return true;
      case "gelen":
      case "giden":
        return rowDirection(r) === filter;
      case "uyari":
        return kindTone(r.tip) !== "neutral";
    }
  });
}

const MONTHS = ["Ocak", "Şubat", "Mart", "Nisan", "Mayıs", "Haziran", "Temmuz", "Ağustos", "Eylül", "Ekim", "Kasım", "Aralık"];

function validDate(ms: number): Date | null {
  if (typeof ms !== "number" || !Number.isFinite(ms)) return null;
  const d = new Date(ms);
  return Number.isNaN(d.getTime()) ? null : d;
}

const dayKey = (d: Date | null) => (d ? `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}` : "?");

export function groupLabel(ms: number, now: Date): string {
  const d = validDate(ms);
  if (!d) return "Tarihi bilinmeyen";
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (dayKey(d) === dayKey(now)) return "Bugün";
  if (dayKey(d) === dayKey(yesterday)) return "Dün";
  return `${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()}`;
}

export interface RowGroup {
  key: string;
  label: string;
  rows: AuditRow[];
}

export function groupRows(rows: readonly AuditRow[], now: Date): RowGroup[] {
  const groups: RowGroup[] = [];
  let last: string | null = null;
  for (const r of rows) {
    const k = dayKey(validDate(r.zaman));
    if (k !== last || groups.length === 0) {
      groups.push({ key: `${k}#${groups.length}`, label: groupLabel(r.zaman, now), rows: [] });
      last = k;
    }
    groups[groups.length - 1].rows.push(r);
  }
  return groups;
}

export function moreOffered(a: {
  loaded: boolean;
  search: string;
  filter: KindFilter;
  held: number;
  count: number;
}): boolean {
  return a.loaded && a.search.trim() === "" && a.filter === "tum" && a.held >= a.count && a.count < MAX_COUNT;
}

export const nextCount = (count: number) => Math.min(MAX_COUNT, count + COUNT_STEP);

const two = (n: number) => String(n).padStart(2, "0");

export function rowTime(ms: number): { text: string; iso: string } {
  const d = validDate(ms);
  if (!d) return { text: "", iso: "" };
  return { text: `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`, iso: d.toISOString() };
}

export type EmptyState = "loading" | "none" | "filtered" | "search" | null;

export function emptyState(a: {
  loaded: boolean;
  error: string | null;
  held: number;
  visible: number;
  search: string;
  filter: KindFilter;
}): EmptyState {
  if (!a.loaded && !a.error && a.held === 0) return "loading";
  if (a.loaded && a.held === 0) return "none";
  if (a.held > 0 && a.visible === 0) return a.filter !== "tum" && a.search.trim() === "" ? "filtered" : "search";
  return null;
}

export const EMPTY_TEXTS: Record<Exclude<EmptyState, null>, string> = {
  loading: "Yükleniyor…",
  none: "Henüz kayıtlı olay yok.",
  filtered: "Bu türde kayıt yok.",
  search: "Aramaya uyan kayıt yok.",
};
