import { useCallback, useEffect } from "react";
import { commands, normalizeError, Subscriptions } from "../bridge/ipc";
import type { ToastTone } from "../frame/toasts";
import { hostEventTone } from "../host/hostTones";
import type { AppData } from "./useAppData";
import type { HostStateParts } from "./useHostState";
import type { ViewerState } from "./useViewerState";

const LOAD_FAILED = "Uygulama durumu okunamadı.";

// The frame's first load (every record at once; a failure of the device, the settings or the
// host's state is the page's load error) and the native side's events into the frame's state,
// listened to from start-up to the end. Answers the load, which the frame offers again.
export function useFrameEvents(
  data: AppData,
  hostParts: HostStateParts,
  viewer: ViewerState,
  notify: (text: string, tone?: ToastTone) => void,
  setCloseAsk: (reason: string | null) => void,
) {
  const { setDevice, setSettings, setKnownHosts, setAppStatus, setUpdateState, setPageLoadError, setLoaded, refreshDevice } = data;
  const { applyHostState, setInternetState, consent } = hostParts;
  const { connectFlow } = viewer;

  const load = useCallback(async () => {
    const [dev, set, known, status, host, viewerStatus, internet, update] = await Promise.allSettled([
      commands.deviceInfo(),
      commands.settingsGet(),
      commands.knownHosts(),
      commands.appStatus(),
      commands.hostStatus(),
      commands.viewerStatus(),
      commands.internetStatus(),
      commands.updateState(),
    ]);
    if (dev.status === "fulfilled") setDevice(dev.value);
    if (set.status === "fulfilled") setSettings(set.value);
    if (known.status === "fulfilled") setKnownHosts(known.value);
    if (status.status === "fulfilled") setAppStatus(status.value);
    if (host.status === "fulfilled") applyHostState(host.value);
    if (viewerStatus.status === "fulfilled") connectFlow.adoptStatus(viewerStatus.value);
    if (internet.status === "fulfilled") setInternetState(internet.value);
    if (update.status === "fulfilled") setUpdateState(update.value);
    const firstFailure = [dev, set, host].find((r) => r.status === "rejected") as PromiseRejectedResult | undefined;
    if (firstFailure) setPageLoadError(normalizeError(firstFailure.reason).message || LOAD_FAILED);
    else setPageLoadError(null);
    setLoaded(true);
    // The first render's functions: state setters and functions made once, the same on every render.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    void load();
    const subs = new Subscriptions();
    subs.add("ryn://host-state", applyHostState);
    subs.add("ryn://internet-state", setInternetState);
    subs.add("ryn://consent-request", consent.onRequest);
    subs.add("ryn://consent-closed", consent.onClosed);
    subs.add("ryn://host-event", (e) => notify(e.message, hostEventTone(e.tip)));
    subs.add("ryn://video-info", viewer.onVideoInfo);
    subs.add("ryn://video-stop", viewer.onVideoStop);
    subs.add("ryn://input-status", viewer.setInputStatus);
    subs.add("ryn://audit-state", (e) =>
      setAppStatus((s) => ({ ...(s ?? {}), audit_failing: e.failing, audit_write_failures: e.write_failures })),
    );
    subs.add("ryn://viewer-state", connectFlow.onViewerState);
    subs.add("ryn://connect-progress", connectFlow.onProgress);
    subs.add("ryn://settings-changed", (s) => {
      setSettings(s);
      refreshDevice();
    });
    subs.add("ryn://close-requested", (e) => setCloseAsk(typeof e?.reason === "string" ? e.reason : "viewer_session"));
    subs.add("ryn://update-state", setUpdateState);
    return () => subs.close();
    // Subscribed once for the page's life (subscribing again would miss what comes in between), to
    // the first render's handlers: state setters and functions made once, the same on every render.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return load;
}
