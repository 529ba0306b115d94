// Tones of host event tips, shared by the toasts of host events and wherever the tips are shown.
export type HostTone = "err" | "warn" | "info";

export const ERROR_TIPS = new Set([
  "host_hata",
  "pin_hatali",
  "pin_kilitlendi",
  "dosya_hata",
  "yakalama_hata",
  "baglanti_hata",
  "kimlik_degisti",
  "ayarlar_bozuk",
  "guncelleme_hata",
  "uygulama_coktu",
  "uygulama_hatasi",
  "kayit_yazilamadi",
]);

export const WARNING_TIPS = new Set([
  "onay_zaman_asimi",
  "onay_vazgecildi",
  "onay_iptal",
  "reddedildi",
  "baglanti_reddedildi",
  "girdi_engellendi",
  "internet_kapali",
  "cihaz_engellendi",
  "ayarlar_geri_yuklendi",
  "izin_listesi_bos",
  "paylasim_surdurulemedi",
]);

export function hostEventTone(tip: string): HostTone {
  if (ERROR_TIPS.has(tip)) return "err";
  if (WARNING_TIPS.has(tip)) return "warn";
  return "info";
}
