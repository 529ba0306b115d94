export type View = "baglanti" | "kayitlar" | "ayarlar";

export const PAGES: { id: View; label: string; icon: string }[] = [
  { id: "baglanti", label: "Bağlantı", icon: "link" },
  { id: "kayitlar", label: "Kayıtlar", icon: "list" },
  { id: "ayarlar", label: "Ayarlar", icon: "settings" },
];

export const SAVING_TEXT = "Ayarlar kaydediliyor. Kayıt bitince başka sayfaya geçebilirsiniz.";

export type NavigationDecision = { kind: "stay" } | { kind: "saving" } | { kind: "ask" } | { kind: "go" };

export function decideNavigation(current: View, target: View, settingsUnsaved: boolean, settingsSaving: boolean): NavigationDecision {
  if (target === current) return { kind: "stay" };
  if (current === "ayarlar" && settingsSaving) return { kind: "saving" };
  if (current === "ayarlar" && settingsUnsaved) return { kind: "ask" };
  return { kind: "go" };
}
