import { useCallback, useMemo, useRef, useState } from "react";
import { commands, normalizeError } from "../bridge/ipc";
import type { HostState, InternetState, SettingsView } from "../bridge/types";
import type { HostActions, StartError } from "../frame/FrameContext";
import type { ToastTone } from "../frame/toasts";
import { useConsent } from "../host/useConsent";

// Sharing this screen as the frame holds it: the host's state (and the internet state it
// carries), the consent asked of the user, and turning sharing on and off with its error.
export function useHostState(notify: (text: string, tone?: ToastTone) => void, setSettings: (settings: SettingsView) => void) {
  const [hostState, setHostStateRaw] = useState<HostState | null>(null);
  const [internetState, setInternetState] = useState<InternetState | null>(null);

  const consent = useConsent({ notify });
  consent.hooks.current = { applyHostState: (s) => applyHostStateRef.current(s), setSettings };
  const applyHostStateRef = useRef<(s: HostState) => void>(() => {});
  const consentOnHostState = consent.onHostState;

  const applyHostState = useCallback(
    (state: HostState) => {
      setHostStateRaw(state);
      if (state.internet) setInternetState(state.internet);
      consentOnHostState(state);
    },
    [consentOnHostState],
  );

  applyHostStateRef.current = applyHostState;

  const [hostBusy, setHostBusy] = useState(false);
  const [startError, setStartError] = useState<StartError | null>(null);
  const toggleSharing = useCallback(
    async (on: boolean) => {
      setHostBusy(true);
      setStartError(null);
      try {
        applyHostState(on ? await commands.hostStart() : await commands.hostStop());
      } catch (e) {
        const error = normalizeError(e);
        setStartError({ kind: error.kind, message: error.message, stopping: !on });
      } finally {
        setHostBusy(false);
      }
    },
    [applyHostState],
  );
  const host: HostActions = useMemo(
    () => ({ busy: hostBusy, startError, toggle: toggleSharing, clearStartError: () => setStartError(null) }),
    [hostBusy, startError, toggleSharing],
  );

  return { hostState, internetState, setInternetState, consent, applyHostState, host };
}

export type HostStateParts = ReturnType<typeof useHostState>;
