import { useEffect, useRef, useState, type RefObject } from "react";
import { isBlockedBrowserShortcut } from "../input/keys";
import type { RemoteInput } from "./useInputSender";

// The window around the remote view: the sender's regular flush, everything let go when the
// window loses focus or is hidden, the browser's own shortcuts kept from the page, the width that
// decides how much the toolbar shows, and full screen (left again with the view when the view
// entered it).
export function useRemoteWindow(canvasRef: RefObject<HTMLCanvasElement>, input: RemoteInput, requestCursorDraw: () => void) {
  const [fullscreen, setFullscreen] = useState(false);
  const enteredFullscreen = useRef(false);
  const [wide, setWide] = useState(() => window.innerWidth >= 900);
  const { sender, releaseAll } = input;

  useEffect(() => {
    const flushTimer = window.setInterval(() => void sender.current!.flush(), 8);
    const onBlur = () => releaseAll();
    const onHidden = () => {
      if (document.visibilityState === "hidden") releaseAll();
    };
    const onShortcut = (e: KeyboardEvent) => {
      if (isBlockedBrowserShortcut(e)) e.preventDefault();
    };
    const onResize = () => {
      setWide(window.innerWidth >= 900);
      requestCursorDraw();
    };
    const onFullscreen = () => setFullscreen(Boolean(document.fullscreenElement));
    window.addEventListener("blur", onBlur);
    window.addEventListener("pagehide", onBlur);
    document.addEventListener("visibilitychange", onHidden);
    window.addEventListener("keydown", onShortcut);
    window.addEventListener("resize", onResize);
    document.addEventListener("fullscreenchange", onFullscreen);
    return () => {
      window.clearInterval(flushTimer);
      window.removeEventListener("blur", onBlur);
      window.removeEventListener("pagehide", onBlur);
      document.removeEventListener("visibilitychange", onHidden);
      window.removeEventListener("keydown", onShortcut);
      window.removeEventListener("resize", onResize);
      document.removeEventListener("fullscreenchange", onFullscreen);
      releaseAll();
      if (enteredFullscreen.current && document.fullscreenElement) document.exitFullscreen().catch(() => {});
    };
    // sender is a ref, the same on every render.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [releaseAll, requestCursorDraw]);

  const toggleFullscreen = async () => {
    try {
      if (document.fullscreenElement) {
        await document.exitFullscreen();
      } else {
        await document.documentElement.requestFullscreen();
        enteredFullscreen.current = true;
      }
    } catch {
      // Left as it is.
    }
    canvasRef.current?.focus();
  };

  return { wide, fullscreen, toggleFullscreen };
}
