import type { MutableRefObject } from "react";
import { key, mouseMove, wheel as wheelEvent } from "../input/events";
import { forwardableCode, SUPER_KEYS } from "../input/keys";
import { mapPointer } from "../input/mapping";
import type { CursorModel } from "./cursor";
import type { RemoteInput } from "./useInputSender";

export interface CanvasInputParts {
  input: Pick<RemoteInput, "tracker" | "wheel" | "suppressed" | "sender" | "releaseAll">;
  // True while the canvas has focus and pictures flow: only then does input go to the host.
  allowed: () => boolean;
  // When the canvas last took focus: a press just after is the one that gave it focus.
  focusedAt: MutableRefObject<number>;
  setFocused: (focused: boolean) => void;
  // Where the view leaves the keyboard on Ctrl+Alt+Home.
  focusToolbar: () => void;
  // The host's pointer drawn here: the local pointer is shown at once, ahead of the host.
  remoteCursor: boolean;
  cursor: MutableRefObject<CursorModel>;
  requestCursorDraw: () => void;
  // A character typed here that has no key to send: keys go by their place on the keyboard, and
  // one the input method or the compose key made up arrives without one.
  onUnsentCharacter?: (character: string) => void;
}

// One character that the key would type: not a key name such as "Enter" or "Process".
function typedCharacter(key: string): string | null {
  const chars = [...key];
  return chars.length === 1 && /[^\p{Cc}\p{Cf}\s]/u.test(key) ? key : null;
}

// Pointer, wheel and keys on the remote view's canvas into input events for the host. A press
// that gave the canvas focus, or that began outside the picture, stays here until its button is
// let go; a key goes only when it can be forwarded and no Super key is held. Answers the function
// that takes the listeners off again.
export function attachCanvasInput(canvas: HTMLCanvasElement, p: CanvasInputParts): () => void {
  const { tracker, wheel, suppressed, sender, releaseAll } = p.input;
  const pictureSize = () => [canvas.width, canvas.height] as const;

  const onPointer = (e: PointerEvent) => {
    if (!e.isPrimary) return;
    const pressed = e.buttons & 31;
    const s = sender.current!;
    if (e.type === "pointerdown") {
      try {
        canvas.setPointerCapture(e.pointerId);
      } catch {
        // Capture is a nicety.
      }
      const wasFocused = document.activeElement === canvas;
      if (!wasFocused) canvas.focus();
      if (!wasFocused || performance.now() - p.focusedAt.current <= 150) suppressed.current |= pressed;
    }
    suppressed.current &= pressed;
    if (!p.allowed()) {
      suppressed.current |= pressed;
      return;
    }
    const [w, h] = pictureSize();
    const box = canvas.getBoundingClientRect();
    const pos = mapPointer(e.clientX, e.clientY, box, w, h);
    if (!pos) return;
    if (p.remoteCursor) {
      p.cursor.current.local = pos.inside ? { x: pos.x, y: pos.y, time: performance.now() } : null;
      p.requestCursorDraw();
    }
    const t = tracker.current;
    const fresh = pressed & ~suppressed.current & ~t.buttons;
    if (!pos.inside) suppressed.current |= fresh;
    const wanted = pressed & ~suppressed.current;
    if (pos.inside || t.buttons !== 0 || wanted !== 0) s.push(mouseMove(pos.x, pos.y));
    s.push(...t.moveButtons(wanted));
  };
  const cut = () => {
    suppressed.current |= tracker.current.buttons;
    const s = sender.current!;
    s.push(...tracker.current.moveButtons(0));
    void s.flush();
  };
  const onCancel = () => {
    cut();
    p.cursor.current.local = null;
    p.requestCursorDraw();
  };
  const onLeave = (e: PointerEvent) => {
    if (!canvas.hasPointerCapture(e.pointerId)) cut();
    p.cursor.current.local = null;
    p.requestCursorDraw();
  };
  const onWheel = (e: WheelEvent) => {
    e.preventDefault();
    if (!p.allowed()) return;
    const [w, h] = pictureSize();
    const pos = mapPointer(e.clientX, e.clientY, canvas.getBoundingClientRect(), w, h);
    if (!pos || !pos.inside) return;
    const r = wheel.current.add(e.deltaX, e.deltaY, e.deltaMode);
    if (r) sender.current!.push(wheelEvent(r.dx, r.dy));
  };
  const onKeyDown = (e: KeyboardEvent) => {
    e.preventDefault();
    e.stopPropagation();
    if (e.ctrlKey && e.altKey && e.code === "Home" && !e.metaKey) {
      releaseAll();
      p.focusToolbar();
      return;
    }
    const t = tracker.current;
    const metaHeld = t.keys.some((k) => SUPER_KEYS.has(k)) || e.metaKey;
    if (!p.allowed() || metaHeld) return;
    // "Unidentified" names no key; the host would drop it.
    if (e.code === "Unidentified" || !forwardableCode(e.code)) {
      const typed = typedCharacter(e.key);
      if (typed !== null) p.onUnsentCharacter?.(typed);
      return;
    }
    t.pressKey(e.code);
    sender.current!.push(key(e.code, true));
  };
  const onKeyUp = (e: KeyboardEvent) => {
    e.preventDefault();
    e.stopPropagation();
    const t = tracker.current;
    if (!t.holds(e.code)) return;
    t.releaseKey(e.code);
    sender.current!.push(key(e.code, false));
  };
  const prevent = (e: Event) => e.preventDefault();
  const onFocus = () => {
    p.focusedAt.current = performance.now();
    p.setFocused(true);
  };
  const onBlur = () => {
    p.setFocused(false);
    releaseAll();
  };

  const listeners: Array<[string, (e: never) => void, AddEventListenerOptions?]> = [
    ["pointerdown", onPointer],
    ["pointermove", onPointer],
    ["pointerup", onPointer],
    ["pointercancel", onCancel],
    ["lostpointercapture", onCancel],
    ["pointerleave", onLeave],
    ["wheel", onWheel, { passive: false }],
    ["keydown", onKeyDown],
    ["keyup", onKeyUp],
    ...["mousedown", "mouseup", "auxclick", "contextmenu", "dragstart"].map((n): [string, (e: never) => void] => [n, prevent]),
    ["focus", onFocus],
    ["blur", onBlur],
  ];
  for (const [name, fn, options] of listeners) canvas.addEventListener(name, fn as EventListener, options);
  return () => {
    for (const [name, fn] of listeners) canvas.removeEventListener(name, fn as EventListener);
  };
}
