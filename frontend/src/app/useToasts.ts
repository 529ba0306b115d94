import { useCallback, useEffect, useRef, useState } from "react";
import { pushToast, removeToast, TOAST_LIFETIME_MS, type Toast, type ToastTone } from "../frame/toasts";

// The window's short notices: each goes after its lifetime; the timers end with the window.
export function useToasts() {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const toastSeq = useRef(0);
  const toastTimers = useRef(new Set<number>());

  const notify = useCallback((text: string, tone: ToastTone = "info") => {
    const id = ++toastSeq.current;
    let added = false;
    setToasts((list) => {
      const next = pushToast(list, id, text, tone);
      added = next !== list;
      return next;
    });
    // The removal timer is set even when nothing was added; removing an absent toast changes nothing.
    void added;
    const timer = window.setTimeout(() => {
      toastTimers.current.delete(timer);
      setToasts((list) => removeToast(list, id));
    }, TOAST_LIFETIME_MS);
    toastTimers.current.add(timer);
  }, []);

  useEffect(
    () => () => {
      for (const t of toastTimers.current) window.clearTimeout(t);
      toastTimers.current.clear();
    },
    [],
  );

  return { toasts, notify };
}
