export const SUPER_KEYS = new Set(["MetaLeft", "MetaRight", "OSLeft", "OSRight"]);

export function forwardableCode(code: string): boolean {
  return /^[A-Za-z0-9]{1,32}$/.test(code) && !SUPER_KEYS.has(code);
}

export const SPECIAL_KEYS: { id: string; label: string; codes: string[] }[] = [
  { id: "uygulamalar", label: "Uygulama menüsünü aç (Super tuşu)", codes: ["MetaLeft"] },
  { id: "pencere-degistir", label: "Pencere değiştir (Alt+Tab)", codes: ["AltLeft", "Tab"] },
  { id: "ucbirim", label: "Uçbirim aç (Ctrl+Alt+T)", codes: ["ControlLeft", "AltLeft", "KeyT"] },
  { id: "komut-calistir", label: "Komut çalıştır (Alt+F2)", codes: ["AltLeft", "F2"] },
  { id: "masaustu", label: "Masaüstünü göster (Super+D)", codes: ["MetaLeft", "KeyD"] },
  { id: "dosya-yoneticisi", label: "Dosya yöneticisi (Super+E)", codes: ["MetaLeft", "KeyE"] },
  { id: "pencere-kapat", label: "Açık pencereyi kapat (Alt+F4)", codes: ["AltLeft", "F4"] },
];

const CTRL_BLOCKED = new Set(["KeyR", "KeyF", "KeyG", "KeyP", "KeyU", "KeyJ", "KeyS", "KeyO", "Equal", "Minus", "Digit0", "NumpadAdd", "NumpadSubtract", "Numpad0"]);
const PLAIN_BLOCKED = new Set(["F5", "F3", "F7", "BrowserRefresh", "BrowserBack", "BrowserForward"]);

// Browser shortcuts whose own action must not run while the remote screen is shown.
export function isBlockedBrowserShortcut(e: { code: string; ctrlKey: boolean; altKey: boolean }): boolean {
  if (PLAIN_BLOCKED.has(e.code)) return true;
  if (e.ctrlKey && !e.altKey && CTRL_BLOCKED.has(e.code)) return true;
  if (e.altKey && !e.ctrlKey && (e.code === "ArrowLeft" || e.code === "ArrowRight")) return true;
  return false;
}
