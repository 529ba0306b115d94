export const WINDOWS_KEYS = new Set(["MetaLeft", "MetaRight", "OSLeft", "OSRight"]);

export function forwardableCode(code: string): boolean {
  return /^[A-Za-z0-9]{1,32}$/.test(code) && !WINDOWS_KEYS.has(code);
}

export const SPECIAL_KEYS: { id: string; label: string; codes: string[] }[] = [
  { id: "baslat", label: "Başlat menüsünü aç (Windows tuşu)", codes: ["MetaLeft"] },
  { id: "pencere-degistir", label: "Pencere değiştir (Alt+Tab)", codes: ["AltLeft", "Tab"] },
  { id: "gorev-yoneticisi", label: "Görev Yöneticisi (Ctrl+Shift+Esc)", codes: ["ControlLeft", "ShiftLeft", "Escape"] },
  { id: "calistir", label: "Çalıştır penceresi (Windows+R)", codes: ["MetaLeft", "KeyR"] },
  { id: "masaustu", label: "Masaüstünü göster (Windows+D)", codes: ["MetaLeft", "KeyD"] },
  { id: "dosya-gezgini", label: "Dosya Gezgini (Windows+E)", codes: ["MetaLeft", "KeyE"] },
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
