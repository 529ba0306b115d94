import { useCallback, useRef, useState, type MutableRefObject } from "react";
import { commands, normalizeError } from "../bridge/ipc";
import type { ViewerSessionInfo, ViewerStateEvent } from "../bridge/types";
import type { ClosedNotice, ConnectFailure } from "../frame/connectFlow";
import type { ToastTone } from "../frame/toasts";
import { cleanText } from "../text/format";

// Sessions closed before their connect's answer was taken in, kept by number (the newest few).
export const EARLY_CLOSED_LIMIT = 16;

export function rememberEarlyClose(map: Map<number, string | null>, sessionId: number, reason: string | null): void {
  map.delete(sessionId);
  map.set(sessionId, reason);
  while (map.size > EARLY_CLOSED_LIMIT) map.delete(map.keys().next().value as number);
}

// What the user is told of a session the host or the network ended, with the transfers it cut.
export function closedMessage(reason: string | null | undefined, unfinished: number): string {
  let message = cleanText(reason ?? "", 240) || "Karşı bilgisayarla bağlantı kesildi.";
  if (unfinished > 0) message += ` ${unfinished} dosya aktarımı yarıda kaldı; dosyaları yeniden aktarmanız gerekir.`;
  return message;
}

// What the session side uses of the connect flow's dependencies (ConnectFlowDeps).
export interface SessionDeps {
  notify: (text: string, tone?: ToastTone) => void;
  refreshKnownHosts: () => void;
  onTakeOver: (session: ViewerSessionInfo) => void;
  onSessionCleared: () => void;
  unfinishedTransfers: () => number;
}

export interface SessionSideParts {
  depsRef: MutableRefObject<SessionDeps>;
  // The target of the last connect, shown with a closed session's notice.
  lastTarget: MutableRefObject<string>;
  setFailure: (failure: ConnectFailure | null) => void;
  setClosedNotice: (notice: ClosedNotice | null) => void;
  notifyUnlessShown: (text: string, tone: ToastTone) => void;
}

// The current session of the connect flow: taken over from a connect's answer (unless it closed
// before that answer came), left by the user (told when transfers were cut, kept when the host
// still holds it), or closed by the other side.
export function useViewerSession({ depsRef, lastTarget, setFailure, setClosedNotice, notifyUnlessShown }: SessionSideParts) {
  const [session, setSessionState] = useState<ViewerSessionInfo | null>(null);
  const sessionRef = useRef<ViewerSessionInfo | null>(null);
  const earlyClosed = useRef(new Map<number, string | null>());
  const disconnecting = useRef<number | null>(null);

  const setSession = useCallback((s: ViewerSessionInfo | null) => {
    sessionRef.current = s;
    setSessionState(s);
  }, []);

  const takeOver = useCallback(
    (info: ViewerSessionInfo) => {
      if (earlyClosed.current.has(info.session_id)) {
        const reason = earlyClosed.current.get(info.session_id);
        earlyClosed.current.delete(info.session_id);
        const message = cleanText(reason ?? "", 240) || "Bağlantı kurulur kurulmaz kapandı.";
        setClosedNotice({ message, target: lastTarget.current });
        notifyUnlessShown(message, "warn");
        return;
      }
      setSession(info);
      setFailure(null);
      setClosedNotice(null);
      depsRef.current.onTakeOver(info);
    },
    // depsRef and lastTarget are refs, setFailure and setClosedNotice state setters, and
    // notifyUnlessShown reads the current callbacks through depsRef: none goes stale.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [setSession],
  );

  const disconnect = useCallback(async () => {
    const current = sessionRef.current;
    if (!current) return;
    disconnecting.current = current.session_id;
    const unfinished = depsRef.current.unfinishedTransfers();
    try {
      await commands.viewerDisconnect();
    } catch (e) {
      const error = normalizeError(e);
      let gone = false;
      try {
        const status = await commands.viewerStatus();
        gone = !status.session || status.session.session_id !== current.session_id;
      } catch {
        gone = false;
      }
      if (!gone) {
        disconnecting.current = null;
        depsRef.current.notify(`${error.message || "Bağlantı kesilemedi."} Karşı bilgisayarla bağlantınız hâlâ açık; yeniden deneyin.`, "err");
        return;
      }
    }
    if (unfinished > 0) depsRef.current.notify(`Bağlantı kesildi; ${unfinished} dosya aktarımı tamamlanmadı.`, "warn");
    if (sessionRef.current && sessionRef.current.session_id === current.session_id) {
      setSession(null);
      depsRef.current.onSessionCleared();
      depsRef.current.refreshKnownHosts();
    }
  }, [depsRef, setSession]);

  const onViewerState = useCallback(
    (event: ViewerStateEvent) => {
      if (event.state !== "closed") return;
      const current = sessionRef.current;
      if (!current || current.session_id !== event.session_id) {
        rememberEarlyClose(earlyClosed.current, event.session_id, event.reason ?? null);
        return;
      }
      setSession(null);
      depsRef.current.onSessionCleared();
      if (disconnecting.current !== event.session_id) {
        const message = closedMessage(event.reason, depsRef.current.unfinishedTransfers());
        setClosedNotice({ message, target: lastTarget.current });
        notifyUnlessShown(message, "warn");
      }
      depsRef.current.refreshKnownHosts();
    },
    // depsRef and lastTarget are refs, setFailure and setClosedNotice state setters, and
    // notifyUnlessShown reads the current callbacks through depsRef: none goes stale.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [setSession],
  );

  return { session, sessionRef, takeOver, disconnect, onViewerState };
}
