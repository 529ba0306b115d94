// The connect field holds the keyboard focus when the page opens, so that a number can be typed at
// once. Left alone, its caret would blink for ever, and every blink repaints the page: without a
// graphics card that alone keeps an idle program at several per cent of a processor core. So an
// empty field that nobody has typed into or clicked for a while lets the focus go (its caret goes
// with it, as GTK's own fields stop blinking after a while), and takes it back at the next key
// pressed while nothing else has the focus: the key lands in the field as if it had never left.
import { useEffect, type RefObject } from "react";

export const CARET_REST_MS = 10_000;

export function useRestingField(field: RefObject<HTMLInputElement>, restMs: number = CARET_REST_MS): void {
  useEffect(() => {
    let timer: number | undefined;
    let rested = false;
    const rest = () => {
      const f = field.current;
      if (f && document.activeElement === f && f.value === "") {
        rested = true;
        f.blur();
      }
    };
    const arm = () => {
      window.clearTimeout(timer);
      timer = window.setTimeout(rest, restMs);
    };
    const onKey = () => {
      const active = document.activeElement;
      if (rested && (!active || active === document.body)) field.current?.focus();
      rested = false;
      arm();
    };
    // A click chooses where the focus goes.
    const onPointer = () => {
      rested = false;
      arm();
    };
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("pointerdown", onPointer, true);
    arm();
    return () => {
      window.clearTimeout(timer);
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("pointerdown", onPointer, true);
    };
  }, [field, restMs]);
}
