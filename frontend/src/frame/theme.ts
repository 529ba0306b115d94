export type Theme = "acik" | "koyu" | "sistem";

export const THEME_KEY = "ryn.tema";
export const HIDDEN_UPDATE_KEY = "ryn.guncelleme.gizlenen";

export function parseTheme(value: unknown): Theme {
  return value === "acik" || value === "koyu" || value === "sistem" ? value : "sistem";
}

export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // A page without storage keeps the value for this load only.
  }
}

export function readTheme(): Theme {
  return parseTheme(readStored(THEME_KEY));
}

export function applyTheme(theme: Theme): void {
  document.documentElement.setAttribute("data-theme", theme);
}
