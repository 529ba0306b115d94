import { useCallback, useRef, useState } from "react";
import { commands, normalizeError } from "../bridge/ipc";
import type { ConsentClosed, ConsentRequest, HostState, SettingsView } from "../bridge/types";
import type { ToastTone } from "../frame/toasts";
import { cleanText } from "../text/format";

export interface ConsentDeps {
  notify: (text: string, tone?: ToastTone) => void;
}

export interface ConsentHooks {
  // Set by the frame after start-up: host states answered by commands go through here.
  applyHostState?: (state: HostState) => void;
  setSettings?: (settings: SettingsView) => void;
}

const CLOSED_TOASTS: Record<string, [string, ToastTone]> = {
  viewer_left: ["Karşı taraf bağlantı isteğinden vazgeçti.", "info"],
  timeout: ["Bağlantı isteği yanıtsız kaldığı için reddedildi.", "warn"],
  host_stopped: ["Paylaşım kapandığı için bağlantı isteği iptal oldu.", "info"],
};

// The label stored with a blocked device: its announced name cut to 40 characters.
export function blockLabel(name: string | null | undefined): string | null {
  const clean = cleanText(name ?? "", 40);
  return clean === "" ? null : clean;
}

export function useConsent(deps: ConsentDeps) {
  const [shown, setShownState] = useState<ConsentRequest | null>(null);
  const shownRef = useRef<ConsentRequest | null>(null);
  const closed = useRef(new Set<number>());
  const closedByHost = useRef(new Set<number>());
  const inFlight = useRef(new Set<number>());
  const depsRef = useRef(deps);
  depsRef.current = deps;
  const hooks = useRef<ConsentHooks>({});

  const setShown = useCallback((r: ConsentRequest | null) => {
    shownRef.current = r;
    setShownState(r);
  }, []);

  const onRequest = useCallback(
    (r: ConsentRequest) => {
      if (closed.current.has(r.request_id)) return;
      setShown(r);
    },
    [setShown],
  );

  const onHostState = useCallback(
    (s: HostState) => {
      if (!s.running) {
        if (shownRef.current) setShown(null);
        return;
      }
      const p = s.pending_consent;
      if (p && !closed.current.has(p.request_id) && !shownRef.current) setShown(p);
    },
    [setShown],
  );

  const onClosed = useCallback(
    (e: ConsentClosed) => {
      closed.current.add(e.request_id);
      closedByHost.current.add(e.request_id);
      if (shownRef.current && shownRef.current.request_id === e.request_id) {
        setShown(null);
        const t = CLOSED_TOASTS[e.outcome];
        if (t) depsRef.current.notify(t[0], t[1]);
      }
    },
    [setShown],
  );

  const answer = useCallback(
    async (request: ConsentRequest, approve: boolean, origin: "user" | "timeout") => {
      const id = request.request_id;
      if (inFlight.current.has(id)) return;
      inFlight.current.add(id);
      const remembered = shownRef.current && shownRef.current.request_id === id ? shownRef.current : request;
      closed.current.add(id);
      if (shownRef.current && shownRef.current.request_id === id) setShown(null);
      try {
        const ok = await commands.consentRespond(id, approve);
        if (!ok && approve) depsRef.current.notify("İstek artık geçerli değildi; bağlantı kurulmadı.", "warn");
      } catch (e) {
        const error = normalizeError(e);
        if (origin !== "user" || closedByHost.current.has(id)) {
          depsRef.current.notify(error.message || "Yanıt iletilemedi.", "err");
        } else {
          closed.current.delete(id);
          if (!shownRef.current) setShown(remembered);
          depsRef.current.notify(
            `${error.message || "Yanıtınız iletilemedi."} Bağlantı isteği yeniden gösteriliyor; yanıtınızı tekrar verin.`,
            "err",
          );
          try {
            const state = await commands.hostStatus();
            if (!(state.running && state.pending_consent && state.pending_consent.request_id === id)) {
              closed.current.add(id);
              if (shownRef.current && shownRef.current.request_id === id) setShown(null);
            }
            hooks.current.applyHostState?.(state);
          } catch {
            // The request stays shown; the next host state decides.
          }
        }
      } finally {
        inFlight.current.delete(id);
      }
    },
    [setShown],
  );

  const block = useCallback(
    async (request: ConsentRequest) => {
      const refusal = answer(request, false, "user");
      try {
        const view = await commands.deviceRuleSet(request.fingerprint_hex, "blocked", blockLabel(request.viewer_name));
        hooks.current.setSettings?.(view);
        const allowed = (view as { allowed_devices?: unknown[] }).allowed_devices;
        if ((view as { allowlist_enabled?: boolean }).allowlist_enabled && Array.isArray(allowed) && allowed.length === 0) {
          depsRef.current.notify(
            "Cihaz engellendi. İzin listesinde başka cihaz kalmadığı için şu anda bu bilgisayara kimse bağlanamaz; Ayarlar › Güvenlik bölümünden listeyi düzenleyin.",
            "warn",
          );
        } else {
          depsRef.current.notify("Cihaz engellendi. Ayarlar › Güvenlik bölümünden engeli kaldırabilirsiniz.", "ok");
        }
      } catch (e) {
        depsRef.current.notify(normalizeError(e).message || "Cihaz engellenemedi.", "err");
      }
      await refusal;
    },
    [answer],
  );

  return { shown, onRequest, onHostState, onClosed, answer, block, hooks };
}

export type ConsentController = ReturnType<typeof useConsent>;
