import { useCallback, useEffect, useRef, type MutableRefObject, type RefObject } from "react";
import { commands, listen } from "../bridge/ipc";
import type { CursorPosition, CursorShape } from "../bridge/types";
import { fitRect } from "../input/mapping";
import type { PicturePhase } from "../video/pipeline";
import { CursorModel, LOCAL_VALID_MS } from "./cursor";

// The host's pointer drawn on its own small canvas over the picture, where the host sends it
// apart from the video. A change asks for one drawing in the next animation frame; the local
// pointer's position, shown ahead of the host's answer, expires by one timer set while it lasts.
export function useCursorOverlay(
  canvasRef: RefObject<HTMLCanvasElement>,
  overlayRef: RefObject<HTMLCanvasElement>,
  flowingRef: MutableRefObject<boolean>,
  remoteCursor: boolean,
) {
  const cursor = useRef(new CursorModel());
  const redrawScheduled = useRef(false);
  const expiryTimer = useRef<number | undefined>(undefined);

  const drawCursor = useCallback(() => {
    redrawScheduled.current = false;
    const overlay = overlayRef.current;
    const canvas = canvasRef.current;
    if (!overlay || !canvas) return;
    const now = performance.now();
    const v = flowingRef.current && remoteCursor ? cursor.current.view(now) : null;
    const hideLocal = v !== null && document.activeElement === canvas;
    canvas.style.cursor = hideLocal ? "none" : "";
    if (!v) {
      overlay.style.visibility = "hidden";
      return;
    }
    const box = canvas.getBoundingClientRect();
    const fit = fitRect(box, canvas.width, canvas.height);
    const img = cursor.current.images.get(v.shape.id);
    if (!fit || !img) {
      overlay.style.visibility = "hidden";
      return;
    }
    if (overlay.width !== img.width || overlay.height !== img.height || overlay.dataset.shape !== String(v.shape.id)) {
      overlay.width = img.width;
      overlay.height = img.height;
      overlay.dataset.shape = String(v.shape.id);
      const ctx = overlay.getContext("2d");
      if (ctx) ctx.putImageData(new ImageData(new Uint8ClampedArray(img.rgba), img.width, img.height), 0, 0);
    }
    const scale = (fit.width / canvas.width) * Math.min(4, Math.max(1, v.shape.scale || 1));
    const left = fit.x + v.x * fit.width - v.shape.hotX * scale;
    const top = fit.y + v.y * fit.height - v.shape.hotY * scale;
    overlay.style.transform = `translate(${left}px, ${top}px) scale(${scale})`;
    overlay.style.visibility = "visible";
    const local = cursor.current.local;
    if (local && now - local.time < LOCAL_VALID_MS) {
      window.clearTimeout(expiryTimer.current);
      expiryTimer.current = window.setTimeout(requestCursorDraw, local.time + LOCAL_VALID_MS + 1 - now);
    }
    // The refs are the same on every render; requestCursorDraw is made from this function (below),
    // so it cannot be among what makes it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [remoteCursor]);

  const requestCursorDraw = useCallback(() => {
    if (redrawScheduled.current) return;
    redrawScheduled.current = true;
    requestAnimationFrame(drawCursor);
  }, [drawCursor]);

  return { cursor, requestCursorDraw };
}

// The host's pointer shapes and positions for this session: the events as they come, and the
// state the host holds already, asked once both are listened to (an event seen meanwhile wins).
// The pointer is drawn again when the picture's phase or the canvas's focus changes.
export function useCursorEvents(
  sessionId: number,
  remoteCursor: boolean,
  cursor: MutableRefObject<CursorModel>,
  overlayRef: RefObject<HTMLCanvasElement>,
  requestCursorDraw: () => void,
  phase: PicturePhase,
  focused: boolean,
) {
  useEffect(() => {
    cursor.current.clear();
    if (!remoteCursor) return;
    let alive = true;
    let positionSeen = false;
    const onShape = (s: CursorShape) => {
      if (s.session_id !== sessionId) return;
      if (cursor.current.addShape(s)) {
        const overlay = overlayRef.current;
        if (overlay && overlay.dataset.shape === String(s.id)) overlay.dataset.shape = "";
        requestCursorDraw();
      }
    };
    const onPos = (p: CursorPosition) => {
      if (p.session_id !== sessionId) return;
      positionSeen = true;
      if (cursor.current.setRemote(p)) requestCursorDraw();
    };
    const a = listen("ryn://cursor-shape", onShape);
    const b = listen("ryn://cursor", onPos);
    Promise.all([a, b])
      .then(() => commands.viewerCursorState(sessionId))
      .then((state) => {
        if (!alive || !state) return;
        for (const s of state.shapes ?? []) cursor.current.addShape(s);
        if (state.pos && !positionSeen) cursor.current.setRemote(state.pos);
        requestCursorDraw();
      })
      .catch(() => {});
    return () => {
      alive = false;
      for (const p of [a, b]) p.then((stop) => stop(), () => {});
    };
  }, [sessionId, remoteCursor, requestCursorDraw, cursor, overlayRef]);

  useEffect(requestCursorDraw, [phase, focused, requestCursorDraw]);
}
