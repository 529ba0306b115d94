import { useEffect, useRef, useState, type MutableRefObject, type RefObject } from "react";
import { commands } from "../bridge/ipc";
import type { ViewerSessionInfo } from "../bridge/types";
import { markFirstPictureStep } from "../video/firstPictureSteps";
import { CanvasPainter, engineConvertsFrames } from "../video/painter";
import { browserDecoderApi, LeftOver, VideoPipeline, type DecodedPicture, type PicturePhase } from "../video/pipeline";
import { sessionStats } from "./stats";
import { sleep } from "./sleep";

// The loop of the instance before: a new pipeline of the view starts only after it has ended.
let previousLoop: Promise<void> = Promise.resolve();

// The painter of the view's canvas; its size follows the pictures, and the cursor is drawn again
// when it changes.
function canvasPainter(canvas: HTMLCanvasElement, resized: () => void): CanvasPainter {
  const ctx = canvas.getContext("2d", { alpha: false }) as CanvasRenderingContext2D | null;
  return new CanvasPainter({
    get width() {
      return canvas.width;
    },
    set width(w: number) {
      canvas.width = w;
    },
    get height() {
      return canvas.height;
    },
    set height(h: number) {
      canvas.height = h;
    },
    resized,
    drawFrame: (picture) => ctx?.drawImage(picture as unknown as CanvasImageSource, 0, 0),
    newPixels: (w, h) => new ImageData(w, h),
    putPixels: (pixels) => ctx?.putImageData(pixels as ImageData, 0, 0),
    // Shown on the canvas, for support and tests.
    drawingWith: (way) => {
      canvas.dataset.drawing = way;
    },
    now: () => performance.now(),
    // A measuring tool may listen to every picture's drawing time.
    painted: (ms) => {
      markFirstPictureStep("painted");
      (window as unknown as { __rynPainted?: (ms: number) => void }).__rynPainted?.(ms);
    },
  });
}

export interface PipelineParts {
  canvasRef: RefObject<HTMLCanvasElement>;
  // Set while pictures flow; the cursor and the input read it.
  flowingRef: MutableRefObject<boolean>;
  session: ViewerSessionInfo;
  stopped: boolean;
  stopSeq: number;
  releaseAll: () => void;
  requestCursorDraw: () => void;
}

// The picture of one session: its pipeline polls, decodes and paints onto the canvas, starts the
// session's record, and follows the host's video stopping and starting again.
export function useVideoPipeline({ canvasRef, flowingRef, session, stopped, stopSeq, releaseAll, requestCursorDraw }: PipelineParts) {
  const pipelineRef = useRef<VideoPipeline | null>(null);
  const leftOver = useRef(new LeftOver());
  const [phase, setPhase] = useState<PicturePhase>("video-bekliyor");
  const [message, setMessage] = useState<string | null>(null);
  const [retry, setRetry] = useState(false);
  const [flowing, setFlowing] = useState(false);
  const [drawnFps, setDrawnFps] = useState<number | null>(null);
  const drawnFpsRef = useRef<number | null>(null);
  const decodeRef = useRef<{ ms: number | null; at: number }>({ ms: null, at: 0 });

  // The pipeline, one per session.
  useEffect(() => {
    const canvas = canvasRef.current!;
    const painter = canvasPainter(canvas, requestCursorDraw);
    // Where the engine converts pictures itself the canvas is readied now, before the first
    // picture; elsewhere (WebKitGTK) a full-size put here would hold up the first poll, and the
    // connect's warm-up has done that set-up already.
    if (session.video && engineConvertsFrames()) painter.prepare(session.video.width, session.video.height);
    const pipeline = new VideoPipeline(
      {
        poll: () => commands.pollVideo(),
        requestKeyframe: () => commands.requestKeyframe(),
        now: () => performance.now(),
        sleep,
        decoderApi: browserDecoderApi(),
        every: (ms, fn) => {
          const t = window.setInterval(fn, ms);
          return () => window.clearInterval(t);
        },
      },
      {
        phase: (p, m, r) => {
          setPhase(p);
          setMessage(m);
          setRetry(r);
        },
        flowing: (f) => {
          flowingRef.current = f;
          setFlowing(f);
          if (f) {
            const active = document.activeElement;
            if (!active || active === document.body) canvas.focus();
          }
        },
        draw: (picture: DecodedPicture) => painter.draw(picture),
        fps: (n) => {
          drawnFpsRef.current = n;
          setDrawnFps(n);
        },
        decodeTime: (ms, at) => {
          decodeRef.current = { ms, at };
        },
        releaseInput: releaseAll,
      },
      leftOver.current,
    );
    pipelineRef.current = pipeline;
    const before = previousLoop;
    pipeline.start(before);
    previousLoop = pipeline.finished.catch(() => {});
    sessionStats.begin({
      route: session.route,
      remoteCursor: session.remote_cursor,
      width: null,
      height: null,
      encoder: null,
      hardware: null,
      startedAt: Date.now(),
    });
    canvas.focus();
    return () => {
      pipeline.teardown();
      pipelineRef.current = null;
      flowingRef.current = false;
      sessionStats.end(Date.now());
    };
    // The refs are the same on every render; session.video only sizes the painter ahead of the first
    // picture as the session starts: a later change of it must not build the pipeline again (that
    // would drop the picture on the screen).
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [session.session_id, releaseAll, requestCursorDraw, session.route, session.remote_cursor]);

  // Host video stop and start.
  const seenSeq = useRef(0);
  useEffect(() => {
    if (stopSeq === 0 || stopSeq === seenSeq.current) return;
    seenSeq.current = stopSeq;
    if (stopped) pipelineRef.current?.hostStopped();
    else pipelineRef.current?.hostStarted();
  }, [stopped, stopSeq]);

  const retryPicture = () => pipelineRef.current?.retry();

  return { phase, message, retry, flowing, drawnFps, drawnFpsRef, decodeRef, retryPicture };
}
