import { useCallback, useEffect, useRef, useState } from "react";
import { commands, listen, Subscriptions } from "../bridge/ipc";
import type { CursorShape, CursorPosition, VideoInfo, ViewerSessionInfo, VideoStats } from "../bridge/types";
import { Badge, Button, Dialog, Icon, IconButton, Spinner, StatusDot } from "../components";
import { useFrame } from "../frame/FrameContext";
import { SessionFilePanel } from "../files/SessionFilePanel";
import { cleanText, formatDeviceId } from "../text/format";
import { key, mouseMove, wheel as wheelEvent } from "../input/events";
import { HeldInputTracker } from "../input/held";
import { forwardableCode, isBlockedBrowserShortcut, SPECIAL_KEYS, SUPER_KEYS } from "../input/keys";
import { fitRect, mapPointer } from "../input/mapping";
import { InputSender } from "../input/sender";
import { WheelAccumulator } from "../input/wheel";
import { browserDecoderApi, LeftOver, VideoPipeline, type DecodedPicture, type PicturePhase } from "../video/pipeline";
import { CanvasPainter, engineConvertsFrames } from "../video/painter";
import { markFirstPictureStep } from "../video/firstPictureSteps";
import { SupportCopyButton } from "../support/SupportCopyButton";
import { CursorModel, LOCAL_VALID_MS } from "./cursor";
import { decimalComma, encoderText, rateText } from "../text/measures";
import { GRADE_TONES, msText, rttText, sessionStats, type Health } from "./stats";

export interface RemoteViewProps {
  session: ViewerSessionInfo;
  video: VideoInfo | null;
  stopped: boolean;
  stopSeq: number;
  inputNotice: string | null;
  onDisconnect: () => void | Promise<void>;
}

const FAILING_TEXT =
  "Fare ve klavyeniz karşı bilgisayara gönderilemiyor. Bağlantı yavaşlamış ya da kopmuş olabilir; düzelmezse bağlantıyı kesip yeniden bağlanın.";
// While the host does not answer the session waits for it until the connection gives up.
const SILENT_TEXT = "Karşı bilgisayardan yanıt gelmiyor. Yanıt bekleniyor; gelmezse bağlantı kendiliğinden sona erer.";
const ROUTE_BADGES: Record<string, [string, "neutral" | "warn"]> = {
  local: ["Aynı ağ üzerinden", "neutral"],
  direct: ["Doğrudan bağlantı", "neutral"],
  relay: ["Aktarma sunucusu üzerinden", "warn"],
};
const ROUTE_TEXTS: Record<string, string> = { local: "yerel ağ", direct: "doğrudan (internet)", relay: "aktarma sunucusu üzerinden" };

const sleep = (ms: number) => new Promise<void>((r) => window.setTimeout(r, ms));

// The loop of the instance before: a new pipeline of the view starts only after it has ended.
let previousLoop: Promise<void> = Promise.resolve();

export function RemoteView({ session, video, stopped, stopSeq, inputNotice, onDisconnect }: RemoteViewProps) {
  const { notify } = useFrame();
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const overlayRef = useRef<HTMLCanvasElement>(null);
  const toolbarRef = useRef<HTMLDivElement>(null);
  const pipelineRef = useRef<VideoPipeline | null>(null);
  const leftOver = useRef(new LeftOver());
  const [phase, setPhase] = useState<PicturePhase>("video-bekliyor");
  const [message, setMessage] = useState<string | null>(null);
  const [retry, setRetry] = useState(false);
  const [flowing, setFlowing] = useState(false);
  const flowingRef = useRef(false);
  const [drawnFps, setDrawnFps] = useState<number | null>(null);
  const drawnFpsRef = useRef<number | null>(null);
  const decodeRef = useRef<{ ms: number | null; at: number }>({ ms: null, at: 0 });
  const [failing, setFailing] = useState(false);
  const [focused, setFocused] = useState(false);
  const focusedAt = useRef(0);
  const [stats, setStats] = useState<VideoStats | null>(null);
  const [grade, setGrade] = useState<Health | null>(null);
  const [detailsOpen, setDetailsOpen] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [filesOpen, setFilesOpen] = useState(false);
  const [fullscreen, setFullscreen] = useState(false);
  const enteredFullscreen = useRef(false);
  const disconnecting = useRef(false);
  const [wide, setWide] = useState(() => window.innerWidth >= 900);

  // Input state of this view.
  const tracker = useRef(new HeldInputTracker());
  const wheelAcc = useRef(new WheelAccumulator());
  const suppressed = useRef(0);
  const sender = useRef<InputSender | null>(null);
  if (!sender.current) {
    sender.current = new InputSender({
      send: (events) => commands.sendInputBatch(events),
      now: () => performance.now(),
      sleep,
      onFailing: setFailing,
    });
  }
  const cursor = useRef(new CursorModel());
  const redrawScheduled = useRef(false);
  const expiryTimer = useRef<number | undefined>(undefined);

  const allowed = () => document.activeElement === canvasRef.current && flowingRef.current;

  const releaseAll = useCallback(() => {
    suppressed.current |= tracker.current.buttons;
    wheelAcc.current.clear();
    const s = sender.current!;
    s.push(...tracker.current.releaseAll());
    void s.flush();
  }, []);

  // Cursor overlay drawing, coalesced into the next animation frame.
  const drawCursor = useCallback(() => {
    redrawScheduled.current = false;
    const overlay = overlayRef.current;
    const canvas = canvasRef.current;
    if (!overlay || !canvas) return;
    const now = performance.now();
    const v = flowingRef.current && session.remote_cursor ? cursor.current.view(now) : null;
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
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [session.remote_cursor]);

  const requestCursorDraw = useCallback(() => {
    if (redrawScheduled.current) return;
    redrawScheduled.current = true;
    requestAnimationFrame(drawCursor);
  }, [drawCursor]);

  // The pipeline, one per session.
  useEffect(() => {
    const canvas = canvasRef.current!;
    const ctx = canvas.getContext("2d", { alpha: false }) as CanvasRenderingContext2D | null;
    const painter = new CanvasPainter({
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
      resized: requestCursorDraw,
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
  }, [session.session_id, releaseAll, requestCursorDraw, session.route, session.remote_cursor]);

  // Host video stop and start.
  const seenSeq = useRef(0);
  useEffect(() => {
    if (stopSeq === 0 || stopSeq === seenSeq.current) return;
    seenSeq.current = stopSeq;
    if (stopped) pipelineRef.current?.hostStopped();
    else pipelineRef.current?.hostStarted();
  }, [stopped, stopSeq]);

  useEffect(() => {
    if (video) sessionStats.update({ width: video.width, height: video.height });
  }, [video]);

  // Statistics and cursor events of this session.
  useEffect(() => {
    const subs = new Subscriptions();
    subs.add("ryn://video-stats", (s) => {
      if ((s as { session_id?: number }).session_id !== session.session_id) return;
      setStats(s);
      const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);
      const decode = decodeRef.current;
      const silent = s.host_silent === true;
      const result = sessionStats.record({
        // Nothing has been drawn since the host went quiet, whatever the last second's rate was.
        drawnFps: silent ? 0 : drawnFpsRef.current,
        fps: num(s.fps),
        kbps: num(s.kbps),
        rttMs: num(s.rtt_ms),
        lossPct: num(s.loss_pct),
        droppedRecent: num(s.dropped_recent) ?? 0,
        hostSkipped: num(s.host_skipped),
        decodeMs: decode.ms !== null && performance.now() - decode.at < 3000 ? decode.ms : null,
        encodeMs: num(s.encode_ms),
        captureFps: num(s.capture_fps),
        hostSilent: silent,
      });
      if (result) setGrade(result);
      if (typeof s.encoder === "string" && s.encoder) {
        sessionStats.update({ encoder: s.encoder, hardware: typeof s.hardware === "boolean" ? s.hardware : null });
      }
    });
    return () => subs.close();
  }, [session.session_id]);

  useEffect(() => {
    cursor.current.clear();
    if (!session.remote_cursor) return;
    let alive = true;
    let positionSeen = false;
    const onShape = (s: CursorShape) => {
      if (s.session_id !== session.session_id) return;
      if (cursor.current.addShape(s)) {
        const overlay = overlayRef.current;
        if (overlay && overlay.dataset.shape === String(s.id)) overlay.dataset.shape = "";
        requestCursorDraw();
      }
    };
    const onPos = (p: CursorPosition) => {
      if (p.session_id !== session.session_id) return;
      positionSeen = true;
      if (cursor.current.setRemote(p)) requestCursorDraw();
    };
    const a = listen("ryn://cursor-shape", onShape);
    const b = listen("ryn://cursor", onPos);
    Promise.all([a, b])
      .then(() => commands.viewerCursorState(session.session_id))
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
  }, [session.session_id, session.remote_cursor, requestCursorDraw]);

  useEffect(requestCursorDraw, [phase, focused, requestCursorDraw]);

  // Flushing, window-level releases and browser shortcuts.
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
  }, [releaseAll, requestCursorDraw]);

  // Pointer, wheel and keys on the canvas.
  useEffect(() => {
    const canvas = canvasRef.current!;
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
        if (!wasFocused || performance.now() - focusedAt.current <= 150) suppressed.current |= pressed;
      }
      suppressed.current &= pressed;
      if (!allowed()) {
        suppressed.current |= pressed;
        return;
      }
      const [w, h] = pictureSize();
      const box = canvas.getBoundingClientRect();
      const pos = mapPointer(e.clientX, e.clientY, box, w, h);
      if (!pos) return;
      if (session.remote_cursor) {
        cursor.current.local = pos.inside ? { x: pos.x, y: pos.y, time: performance.now() } : null;
        requestCursorDraw();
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
      cursor.current.local = null;
      requestCursorDraw();
    };
    const onLeave = (e: PointerEvent) => {
      if (!canvas.hasPointerCapture(e.pointerId)) cut();
      cursor.current.local = null;
      requestCursorDraw();
    };
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      if (!allowed()) return;
      const [w, h] = pictureSize();
      const pos = mapPointer(e.clientX, e.clientY, canvas.getBoundingClientRect(), w, h);
      if (!pos || !pos.inside) return;
      const r = wheelAcc.current.add(e.deltaX, e.deltaY, e.deltaMode);
      if (r) sender.current!.push(wheelEvent(r.dx, r.dy));
    };
    const onKeyDown = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      if (e.ctrlKey && e.altKey && e.code === "Home" && !e.metaKey) {
        releaseAll();
        toolbarRef.current?.querySelector<HTMLButtonElement>("button:not([disabled])")?.focus();
        return;
      }
      const t = tracker.current;
      const metaHeld = t.keys.some((k) => SUPER_KEYS.has(k)) || e.metaKey;
      if (!allowed() || !forwardableCode(e.code) || metaHeld) return;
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
      focusedAt.current = performance.now();
      setFocused(true);
    };
    const onBlur = () => {
      setFocused(false);
      releaseAll();
    };
    canvas.addEventListener("pointerdown", onPointer);
    canvas.addEventListener("pointermove", onPointer);
    canvas.addEventListener("pointerup", onPointer);
    canvas.addEventListener("pointercancel", onCancel);
    canvas.addEventListener("lostpointercapture", onCancel);
    canvas.addEventListener("pointerleave", onLeave);
    canvas.addEventListener("wheel", onWheel, { passive: false });
    canvas.addEventListener("keydown", onKeyDown);
    canvas.addEventListener("keyup", onKeyUp);
    for (const n of ["mousedown", "mouseup", "auxclick", "contextmenu", "dragstart"]) canvas.addEventListener(n, prevent);
    canvas.addEventListener("focus", onFocus);
    canvas.addEventListener("blur", onBlur);
    return () => {
      canvas.removeEventListener("pointerdown", onPointer);
      canvas.removeEventListener("pointermove", onPointer);
      canvas.removeEventListener("pointerup", onPointer);
      canvas.removeEventListener("pointercancel", onCancel);
      canvas.removeEventListener("lostpointercapture", onCancel);
      canvas.removeEventListener("pointerleave", onLeave);
      canvas.removeEventListener("wheel", onWheel);
      canvas.removeEventListener("keydown", onKeyDown);
      canvas.removeEventListener("keyup", onKeyUp);
      for (const n of ["mousedown", "mouseup", "auxclick", "contextmenu", "dragstart"]) canvas.removeEventListener(n, prevent);
      canvas.removeEventListener("focus", onFocus);
      canvas.removeEventListener("blur", onBlur);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [session.session_id, session.remote_cursor, releaseAll, requestCursorDraw]);

  const sendSpecial = (codes: string[]) => {
    setMenuOpen(false);
    releaseAll();
    const s = sender.current!;
    for (const c of codes) s.push(key(c, true));
    for (let i = codes.length - 1; i >= 0; i--) s.push(key(codes[i], false));
    void s.flush();
    canvasRef.current?.focus();
  };

  const disconnect = async () => {
    if (disconnecting.current) return;
    disconnecting.current = true;
    try {
      releaseAll();
      await Promise.race([sender.current!.flush(), sleep(300)]);
      await onDisconnect();
    } finally {
      disconnecting.current = false;
    }
  };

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

  const route = ROUTE_BADGES[session.route];
  const silent = stats?.host_silent === true;
  const shownFps = silent ? 0 : drawnFps;
  // A silent host explains input that cannot be delivered too.
  const warning = silent ? SILENT_TEXT : failing ? FAILING_TEXT : inputNotice;
  const gradeTone = grade ? GRADE_TONES[grade.grade] : "neutral";
  const gradeLabel = grade ? grade.label : "Ölçülüyor";
  const hostName = cleanText(session.host_name, 64);

  return (
    <div className="remote-view">
      <div className="remote-toolbar" role="group" aria-label="Uzak oturum araçları" ref={toolbarRef}>
        <div className="remote-identity">
          <span className="remote-host">{hostName}</span>
          {session.host_device_id ? <span className="remote-number">{formatDeviceId(session.host_device_id)}</span> : null}
          <span className="remote-fingerprint mono" title={`Parmak izi: ${session.host_fingerprint_display}`}>
            {session.host_fingerprint_display.slice(0, 17)}…
          </span>
        </div>
        {route ? <Badge tone={route[1]}>{route[0]}</Badge> : null}
        {flowing ? (
          <button type="button" className="btn btn-ghost btn-sm remote-health" title="Bağlantı ayrıntıları" aria-pressed={detailsOpen} onClick={() => setDetailsOpen((v) => !v)}>
            <StatusDot tone={gradeTone} />
            <span>{gradeLabel}</span>
            {grade && grade.reasons.length > 0 ? <span className="remote-health-reasons">{`· ${grade.reasons.join(" · ")}`}</span> : null}
            {wide && shownFps !== null && !(grade && grade.reasons.length > 0) ? <span>{`· saniyede ${shownFps} kare`}</span> : null}
            {stats && !silent ? <span>{` · ${rttText(stats.rtt_ms)}`}</span> : null}
          </button>
        ) : null}
        {phase === "video-bekliyor" ? (
          <span className="remote-phase">
            <Spinner /> görüntü bekleniyor
          </span>
        ) : null}
        {phase === "hata" ? <Badge tone="err">görüntü yok</Badge> : null}
        <span className="remote-spacer" />
        <div className="remote-menu-wrap">
          <IconButton label="Özel tuş gönder (Super tuşu, Alt+Tab…)" disabled={!flowing} aria-haspopup="menu" aria-expanded={menuOpen} onClick={() => setMenuOpen((v) => !v)}>
            <Icon name="keyboard" />
          </IconButton>
          {menuOpen ? <SpecialKeysMenu onPick={sendSpecial} onClose={() => setMenuOpen(false)} /> : null}
        </div>
        <IconButton label="Dosya yöneticisi" aria-pressed={filesOpen} onClick={() => setFilesOpen((v) => !v)}>
          <Icon name="folder" />
        </IconButton>
        <IconButton label={fullscreen ? "Tam ekrandan çık" : "Tam ekran"} onClick={toggleFullscreen}>
          <Icon name="fullscreen" />
        </IconButton>
        <Button variant="danger" size="sm" onClick={disconnect}>
          Bağlantıyı Kes
        </Button>
      </div>
      {warning ? (
        <div className="remote-warning" role="alert">
          {warning}
        </div>
      ) : null}
      <div className="remote-body">
        <div className="remote-stage">
          <canvas
            ref={canvasRef}
            className="remote-canvas"
            tabIndex={0}
            data-phase={phase}
            aria-label="Uzak ekran. Bastığınız tuşlar karşı bilgisayara gider; araç çubuğuna dönmek için Ctrl+Alt+Home tuşlarına basın."
            aria-keyshortcuts="Control+Alt+Home"
            style={{ visibility: phase === "video-bekliyor" ? "hidden" : "visible" }}
          />
          <canvas ref={overlayRef} className="remote-cursor" aria-hidden="true" />
          {phase !== "akiyor" ? (
            <div className={`remote-overlay${phase === "hata" ? " remote-overlay-dark" : ""}`}>
              <div>{phase === "video-bekliyor" ? "Uzak ekran bekleniyor…" : message || "Uzak ekran şu an gösterilemiyor"}</div>
              {phase === "hata" && retry ? (
                <Button
                  variant="primary"
                  onClick={() => {
                    pipelineRef.current?.retry();
                    canvasRef.current?.focus();
                  }}
                >
                  Yeniden dene
                </Button>
              ) : null}
            </div>
          ) : null}
        </div>
        <SessionFilePanel
          session={session}
          open={filesOpen}
          onClose={() => {
            setFilesOpen(false);
            canvasRef.current?.focus();
          }}
        />
      </div>
      {fullscreen ? null : (
        <div className="remote-bottom">
          {focused
            ? "Fareniz ve klavyeniz karşı bilgisayarı yönetiyor · Klavyeyle araç çubuğuna dönmek için Ctrl+Alt+Home"
            : "Yönetmek için uzak ekrana bir kez tıklayın (bu ilk tıklama karşıya gitmez)"}
          {" · Super tuşu ve Alt+Tab için klavye simgesini kullanın · Ctrl+Alt+Del gönderilemez"}
        </div>
      )}
      <DetailsDialog
        open={detailsOpen}
        onClose={() => setDetailsOpen(false)}
        grade={grade}
        stats={stats}
        drawnFps={shownFps}
        decodeMs={decodeRef.current.ms}
        video={video}
        session={session}
        notify={notify}
      />
    </div>
  );
}

function SpecialKeysMenu({ onPick, onClose }: { onPick: (codes: string[]) => void; onClose: () => void }) {
  const menu = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onDown = (e: PointerEvent) => {
      if (menu.current && !menu.current.contains(e.target as Node)) onClose();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    document.addEventListener("pointerdown", onDown, true);
    document.addEventListener("keydown", onKey);
    menu.current?.querySelector<HTMLButtonElement>("button")?.focus();
    return () => {
      document.removeEventListener("pointerdown", onDown, true);
      document.removeEventListener("keydown", onKey);
    };
  }, [onClose]);
  return (
    <div className="remote-menu" role="menu" aria-label="Karşı bilgisayara gönder" ref={menu}>
      <div className="remote-menu-title">Karşı bilgisayara gönder</div>
      {SPECIAL_KEYS.map((k) => (
        <button key={k.id} type="button" role="menuitem" className="remote-menu-item" onClick={() => onPick(k.codes)}>
          {k.label}
        </button>
      ))}
    </div>
  );
}

function DetailsDialog({
  open,
  onClose,
  grade,
  stats,
  drawnFps,
  decodeMs,
  video,
  session,
}: {
  open: boolean;
  onClose: () => void;
  grade: Health | null;
  stats: VideoStats | null;
  drawnFps: number | null;
  decodeMs: number | null;
  video: VideoInfo | null;
  session: ViewerSessionInfo;
  notify: (t: string) => void;
}) {
  const s = (stats ?? {}) as Record<string, unknown>;
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);
  const enc = encoderText(s.encoder, s.hardware);
  const encodeMs = num(s.encode_ms);
  const hostSkipped = num(s.host_skipped);
  return (
    <Dialog open={open} onClose={onClose} title="Bağlantı ayrıntıları" width={420}>
      <div className="details-grade">
        <StatusDot tone={grade ? GRADE_TONES[grade.grade] : "neutral"} />
        <span>{grade ? grade.label : "Bağlantı ölçülüyor"}</span>
      </div>
      {grade && grade.reasons.length > 0 ? (
        <ul className="details-reasons">
          {grade.reasons.map((r) => (
            <li key={r}>{r}</li>
          ))}
        </ul>
      ) : null}
      {stats ? (
        <dl className="details-rows">
          <dt>Ekrandaki görüntü</dt>
          <dd>{`saniyede ${drawnFps ?? 0} kare`}</dd>
          <dt>Gelen görüntü</dt>
          <dd>{`saniyede ${num(s.fps) ?? 0} kare · ${rateText(s.kbps)}`}</dd>
          <dt>Gecikme (gidiş-dönüş)</dt>
          <dd>{rttText(s.rtt_ms)}</dd>
          <dt>Paket kaybı</dt>
          <dd>{num(s.loss_pct) === null ? "ölçülüyor" : `%${decimalComma(num(s.loss_pct)!)}`}</dd>
          <dt>Atlanan kare</dt>
          <dd>{`bu bilgisayarda ${num(s.dropped) ?? 0}${hostSkipped !== null ? ` · karşıda son saniyede ${hostSkipped}` : ""}`}</dd>
          <dt>Görüntüyü açma</dt>
          <dd>{decodeMs !== null ? `kare başına ${msText(decodeMs)}` : "-"}</dd>
          <dt>Karşıdaki kodlayıcı</dt>
          <dd>{enc ? `${enc}${encodeMs !== null ? ` · kare başına ${msText(encodeMs)}` : ""}` : "bilinmiyor (eski sürüm)"}</dd>
          <dt>Karşıda ekran hızı</dt>
          <dd>{num(s.capture_fps) !== null ? `saniyede ${num(s.capture_fps)} kare` : "-"}</dd>
          <dt>Çözünürlük</dt>
          <dd>{video ? `${video.width}×${video.height}` : "-"}</dd>
          <dt>Bağlantı yolu</dt>
          <dd>{ROUTE_TEXTS[session.route] ?? "bilinmiyor"}</dd>
          <dt>İmleç</dt>
          <dd>{session.remote_cursor ? "ayrı (hızlı)" : "görüntünün içinde"}</dd>
        </dl>
      ) : (
        <p className="muted">İlk ölçüm birkaç saniye içinde gelir.</p>
      )}
      <SupportCopyButton snapshot={() => sessionStats.snapshot()} />
      <p className="small muted">
        Metin sürümü, işletim sistemini, ekran kartını ve bu bağlantının ölçümlerini içerir; adresler ve parmak izleri yer almaz.
      </p>
    </Dialog>
  );
}
