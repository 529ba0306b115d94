import { cleanText } from "../text/format";

export type ToastTone = "info" | "ok" | "warn" | "err";

export interface Toast {
  id: number;
  tone: ToastTone;
  text: string;
}

export const TOAST_LIFETIME_MS = 7000;
const MAX_TOASTS = 4;

// The list after a new notification, or the same list when the text leaves nothing to show.
export function pushToast(list: Toast[], id: number, text: unknown, tone: ToastTone = "info"): Toast[] {
  const clean = cleanText(text, 240);
  if (!clean) return list;
  return [...list.slice(-(MAX_TOASTS - 1)), { id, tone, text: clean }];
}

export function removeToast(list: Toast[], id: number): Toast[] {
  return list.filter((t) => t.id !== id);
}
