import { useCallback, useEffect, useRef, useState } from "react";
import { commands, IpcError, normalizeError } from "../bridge/ipc";
import type { CommandErrorRecord, ConnectProgress, ViewerSessionInfo } from "../bridge/types";
import type { ClosedNotice, ConnectFailure, ConnectFlow, ConnectPhase } from "../frame/connectFlow";
import type { ToastTone } from "../frame/toasts";
import { prepareForFirstPicture } from "../video/pipeline";
import { markFirstPictureStep, startFirstPictureSteps } from "../video/firstPictureSteps";
import { useViewerSession } from "./useViewerSession";
import { waitInMessage } from "./lockoutWait";

export interface ConnectFlowDeps {
  notify: (text: string, tone?: ToastTone) => void;
  // The page shown behind everything ("baglanti", "kayitlar", "ayarlar").
  currentView: () => string;
  refreshKnownHosts: () => void;
  // A session became current: the frame picks the page behind the remote view.
  onTakeOver: (session: ViewerSessionInfo) => void;
  // The current session ended or was left: the frame drops its video information.
  onSessionCleared: () => void;
  // Unfinished transfers of the file panel.
  unfinishedTransfers: () => number;
}

const WATCH_INTERVAL_MS = 1500;

export function connectFailureFrom(error: IpcError, target: string): ConnectFailure {
  const technical = typeof error.detail.technical === "string" && error.detail.technical.trim() !== "" ? error.detail.technical : null;
  const message = error.message || "Bağlantı kurulamadı.";
  const wait = waitInMessage(message);
  return { kind: error.kind, message, technical, target, waitEnds: wait === null ? null : performance.now() + wait * 1000 };
}

export function hasIdentity(detail: CommandErrorRecord): boolean {
  return (
    typeof detail.fingerprint === "string" &&
    /^[0-9a-fA-F]{64}$/.test(detail.fingerprint) &&
    typeof detail.fingerprintDisplay === "string" &&
    typeof detail.deviceId === "string"
  );
}

export function useConnectFlow(deps: ConnectFlowDeps): ConnectFlow {
  const [phase, setPhaseState] = useState<ConnectPhase>({ kind: "idle" });
  const [progress, setProgress] = useState<ConnectProgress | null>(null);
  const [failure, setFailure] = useState<ConnectFailure | null>(null);
  const [closedNotice, setClosedNotice] = useState<ClosedNotice | null>(null);
  const [watching, setWatching] = useState(false);

  const depsRef = useRef(deps);
  depsRef.current = deps;
  const phaseRef = useRef<ConnectPhase>(phase);
  const attempt = useRef(0);
  const lastTarget = useRef("");

  const setPhase = useCallback((p: ConnectPhase) => {
    phaseRef.current = p;
    setPhaseState(p);
  }, []);

  const notifyUnlessShown = (text: string, tone: ToastTone) => {
    if (depsRef.current.currentView() !== "baglanti") depsRef.current.notify(text, tone);
  };

  const { session, sessionRef, takeOver, disconnect, onViewerState } = useViewerSession({
    depsRef,
    lastTarget,
    setFailure,
    setClosedNotice,
    notifyUnlessShown,
  });

  const connect = useCallback(
    async (target: string, pin: string | null = null, accepted: string | null = null) => {
      const mine = ++attempt.current;
      lastTarget.current = target;
      setWatching(false);
      setFailure(null);
      setClosedNotice(null);
      setProgress(null);
      setPhase({ kind: "connecting", target });
      prepareForFirstPicture();
      startFirstPictureSteps();
      try {
        const info = await commands.viewerConnect(target, pin, accepted);
        markFirstPictureStep("admitted");
        attempt.current++;
        takeOver(info);
        setPhase({ kind: "idle" });
        depsRef.current.refreshKnownHosts();
      } catch (e) {
        if (mine !== attempt.current) return;
        const error = normalizeError(e);
        setProgress(null);
        if (error.kind === "cancelled") {
          setPhase({ kind: "idle" });
        } else if ((error.kind === "unknown_host" || error.kind === "host_key_changed") && hasIdentity(error.detail)) {
          setPhase({ kind: "confirm_identity", target, pin, identity: error.detail });
        } else if (error.kind === "pin_required" || (error.kind === "pin_failed" && waitInMessage(error.message) === null)) {
          // (A wrong code that locked further tries is a failure like the others below: the code
          // dialog closes and the wait counts down under the address field, nothing to type.)
          setPhase({ kind: "ask_pin", target, accepted, failed: error.kind === "pin_failed", message: error.message });
        } else {
          setPhase({ kind: "idle" });
          const f = connectFailureFrom(error, target);
          setFailure(f);
          notifyUnlessShown(f.message, "err");
        }
      }
    },
    [setPhase, takeOver],
  );

  const cancel = useCallback(async () => {
    const wasConnecting = phaseRef.current.kind === "connecting";
    attempt.current++;
    setPhase({ kind: "idle" });
    setProgress(null);
    setWatching(false);
    if (wasConnecting) {
      try {
        await commands.viewerCancelConnect();
      } catch (e) {
        depsRef.current.notify(normalizeError(e).message || "Bağlantı denemesi iptal edilemedi.", "err");
      }
    }
  }, [setPhase]);

  const onProgress = useCallback((p: ConnectProgress) => setProgress(p), []);

  // Start-up: a session already open is adopted; an attempt already running is watched.
  const adoptStatus = useCallback(
    (status: { connecting: boolean; session: ViewerSessionInfo | null }) => {
      if (status.session && !sessionRef.current) {
        takeOver(status.session);
      } else if (status.connecting) {
        setPhase({ kind: "connecting", target: "" });
        setWatching(true);
      }
    },
    [sessionRef, setPhase, takeOver],
  );

  useEffect(() => {
    if (!watching) return;
    const timer = window.setInterval(async () => {
      try {
        const status = await commands.viewerStatus();
        if (status.session) {
          if (!sessionRef.current) takeOver(status.session);
          setPhase({ kind: "idle" });
          setWatching(false);
        } else if (!status.connecting) {
          setPhase({ kind: "idle" });
          setWatching(false);
        }
      } catch {
        // The next tick asks again.
      }
    }, WATCH_INTERVAL_MS);
    return () => window.clearInterval(timer);
  }, [watching, sessionRef, setPhase, takeOver]);

  return {
    phase,
    progress,
    failure,
    closedNotice,
    session,
    connect,
    cancel,
    disconnect,
    onViewerState,
    onProgress,
    adoptStatus,
    clearFailure: () => setFailure(null),
    clearClosedNotice: () => setClosedNotice(null),
  };
}
