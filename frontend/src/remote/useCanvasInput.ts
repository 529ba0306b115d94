import { useEffect, useRef, type MutableRefObject, type RefObject } from "react";
import { attachCanvasInput } from "./canvasInput";
import type { CursorModel } from "./cursor";
import type { RemoteInput } from "./useInputSender";

export interface CanvasInputHookParts {
  canvasRef: RefObject<HTMLCanvasElement>;
  toolbarRef: RefObject<HTMLDivElement>;
  flowingRef: MutableRefObject<boolean>;
  input: RemoteInput;
  sessionId: number;
  remoteCursor: boolean;
  cursor: MutableRefObject<CursorModel>;
  requestCursorDraw: () => void;
  setFocused: (focused: boolean) => void;
  onUnsentCharacter?: (character: string) => void;
}

// The canvas's pointer, wheel and keys for the session (canvasInput.ts); Ctrl+Alt+Home leaves
// the keyboard on the toolbar's first button.
export function useCanvasInput({
  canvasRef,
  toolbarRef,
  flowingRef,
  input,
  sessionId,
  remoteCursor,
  cursor,
  requestCursorDraw,
  setFocused,
  onUnsentCharacter,
}: CanvasInputHookParts) {
  const focusedAt = useRef(0);
  // Read when a character is met, so that a new callback does not re-attach the listeners.
  const unsent = useRef(onUnsentCharacter);
  unsent.current = onUnsentCharacter;
  useEffect(() => {
    const canvas = canvasRef.current!;
    return attachCanvasInput(canvas, {
      input,
      allowed: () => document.activeElement === canvasRef.current && flowingRef.current,
      focusedAt,
      setFocused,
      focusToolbar: () => toolbarRef.current?.querySelector<HTMLButtonElement>("button:not([disabled])")?.focus(),
      remoteCursor,
      cursor,
      requestCursorDraw,
      onUnsentCharacter: (c) => unsent.current?.(c),
    });
    // The refs and setFocused are the same on every render; input is a new object each render
    // whose parts change with its releaseAll (a new sender): attached again only then.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionId, remoteCursor, input.releaseAll, requestCursorDraw]);
}
