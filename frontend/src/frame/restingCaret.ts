// A text field that keeps the keyboard focus shows a blinking caret for ever, and every blink
// repaints the page: without a graphics card that alone keeps an idle program at several per cent
// of a processor core, whether the field is empty or holds text (the connect field has the focus
// when the page opens; a settings field or the records' search keeps it once typed into). So when
// nobody has typed or clicked for a while, the field that has the focus lets it go (its caret goes
// with it, as GTK's own fields stop blinking after a while), and takes it back at the next key
// pressed while nothing else has the focus: the key lands in the field as if it had never left, at
// the place the caret was.
import { useEffect } from "react";

export const CARET_REST_MS = 10_000;

// While the resting field lets the focus go: its blur handlers tell this apart from the user
// leaving it (a field that checks what was typed on leaving does not judge a pause).
let resting = false;
export const caretResting = (): boolean => resting;

const TEXT_INPUTS = new Set(["", "text", "search", "password", "number", "email", "url", "tel"]);

// A control whose caret blinks while it has the focus.
export function showsCaret(el: Element | null): el is HTMLElement {
  if (el instanceof HTMLTextAreaElement) return !el.readOnly;
  if (el instanceof HTMLInputElement) return TEXT_INPUTS.has(el.getAttribute("type")?.toLowerCase() ?? "") && !el.readOnly;
  return el instanceof HTMLElement && el.isContentEditable;
}

export function useRestingCaret(restMs: number = CARET_REST_MS): void {
  useEffect(() => {
    let timer: number | undefined;
    let rested: HTMLElement | null = null;
    const rest = () => {
      const active = document.activeElement;
      if (!showsCaret(active)) return;
      rested = active;
      resting = true;
      try {
        active.blur();
      } finally {
        resting = false;
      }
    };
    const arm = () => {
      window.clearTimeout(timer);
      timer = window.setTimeout(rest, restMs);
    };
    const onKey = (e: KeyboardEvent) => {
      const active = document.activeElement;
      const back = rested && rested.isConnected && (!active || active === document.body) ? rested : null;
      rested = null;
      arm();
      if (!back) return;
      back.focus();
      // A character follows the focus into the field on its own, but this key press was already
      // aimed at the page: a key the field acts on as it goes down (Enter connects, saves or
      // searches) is handed to the field too, or the press that should act would only wake it.
      if (e.key === "Enter" && !e.isComposing) {
        e.preventDefault();
        e.stopImmediatePropagation();
        back.dispatchEvent(
          new KeyboardEvent("keydown", { key: e.key, code: e.code, location: e.location, repeat: e.repeat, bubbles: true, cancelable: true }),
        );
      }
    };
    // A click chooses where the focus goes.
    const onPointer = () => {
      rested = null;
      arm();
    };
    // A field can take the focus without a key or a click (a dialog opening, the connect form
    // coming back after a failed attempt): its caret gets its own while too.
    const onFocus = (e: FocusEvent) => {
      if (showsCaret(e.target as Element | null)) arm();
    };
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("pointerdown", onPointer, true);
    document.addEventListener("focusin", onFocus, true);
    arm();
    return () => {
      window.clearTimeout(timer);
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("pointerdown", onPointer, true);
      document.removeEventListener("focusin", onFocus, true);
    };
  }, [restMs]);
}
