import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { commands, normalizeError, Subscriptions } from "../bridge/ipc";
import type {
  AppStatus,
  ConsentRequest,
  DeviceInfo,
  HostState,
  InputStatus,
  InternetState,
  KnownHostView,
  SettingsSetReply,
  SettingsView,
  UpdateStateView,
  VideoInfo,
  ViewerSessionInfo,
} from "../bridge/types";
import { Button, Dialog, Icon } from "../components";
import { useConnectFlow } from "../connect/useConnectFlow";
import { ConnectionPage } from "./ConnectionPage";
import { RecordsPage } from "../records/RecordsPage";
import { SettingsPage } from "../settings/SettingsPage";
import { ConsentDialog } from "../host/ConsentDialog";
import { HostSessionBanner } from "../host/HostSessionBanner";
import { RemoteView } from "../remote/RemoteView";
import { UpdateBanner } from "../updates/UpdateBanner";
import { useConsent } from "../host/useConsent";
import { FrameContext, type Frame, type HostActions, type StartError, type VideoStopMarker } from "../frame/FrameContext";
import { hostEventTone } from "../host/hostTones";
import { decideNavigation, PAGES, SAVING_TEXT, type View } from "../frame/navigation";
import { applyTheme, readTheme, THEME_KEY, writeStored, type Theme } from "../frame/theme";
import { pushToast, removeToast, TOAST_LIFETIME_MS, type Toast, type ToastTone } from "../frame/toasts";
import { ToastList } from "./ToastList";
import { closeQuestionText } from "../frame/closeQuestion";

const LOAD_FAILED = "Uygulama durumu okunamadı.";

export function App() {
  const [device, setDevice] = useState<DeviceInfo | null>(null);
  const [settings, setSettings] = useState<SettingsView | null>(null);
  const [appStatus, setAppStatus] = useState<AppStatus | null>(null);
  const [knownHosts, setKnownHosts] = useState<KnownHostView[]>([]);
  const [hostState, setHostStateRaw] = useState<HostState | null>(null);
  const [internetState, setInternetState] = useState<InternetState | null>(null);
  const [videoInfo, setVideoInfo] = useState<VideoInfo | null>(null);
  const [videoStop, setVideoStop] = useState<VideoStopMarker | null>(null);
  const [inputStatus, setInputStatus] = useState<InputStatus | null>(null);
  const [updateState, setUpdateState] = useState<UpdateStateView | null>(null);
  const [view, setView] = useState<View>("baglanti");
  const [settingsSection, setSettingsSection] = useState("genel");
  const [settingsRequest, setSettingsRequest] = useState(0);
  const [pageLoadError, setPageLoadError] = useState<string | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [toasts, setToasts] = useState<Toast[]>([]);
  const [theme, setThemeState] = useState<Theme>(() => readTheme());
  // The reason of the window's close request while it is asked about, else null.
  const [closeAsk, setCloseAsk] = useState<string | null>(null);
  const [unsavedAsk, setUnsavedAsk] = useState<View | null>(null);

  const viewRef = useRef<View>(view);
  viewRef.current = view;
  const settingsUnsaved = useRef(false);
  const settingsSaving = useRef(false);
  const [settingsUnsavedFlag, setSettingsUnsavedFlag] = useState(false);
  const unfinishedSource = useRef<(() => number) | null>(null);
  const toastSeq = useRef(0);
  const toastTimers = useRef(new Set<number>());
  const stopSeq = useRef(0);

  const notify = useCallback((text: string, tone: ToastTone = "info") => {
    const id = ++toastSeq.current;
    let added = false;
    setToasts((list) => {
      const next = pushToast(list, id, text, tone);
      added = next !== list;
      return next;
    });
    // The removal timer is set even when nothing was added; removing an absent toast changes nothing.
    void added;
    const timer = window.setTimeout(() => {
      toastTimers.current.delete(timer);
      setToasts((list) => removeToast(list, id));
    }, TOAST_LIFETIME_MS);
    toastTimers.current.add(timer);
  }, []);

  useEffect(
    () => () => {
      for (const t of toastTimers.current) window.clearTimeout(t);
      toastTimers.current.clear();
    },
    [],
  );

  const refreshKnownHosts = useCallback(() => {
    commands.knownHosts().then(setKnownHosts, () => {});
  }, []);
  const refreshDevice = useCallback(() => {
    commands.deviceInfo().then(setDevice, () => {});
  }, []);
  const refreshAppStatus = useCallback(() => {
    commands.appStatus().then(setAppStatus, () => {});
  }, []);

  const consent = useConsent({ notify });
  consent.hooks.current = { applyHostState: (s) => applyHostStateRef.current(s), setSettings };
  const applyHostStateRef = useRef<(s: HostState) => void>(() => {});

  const applyHostState = useCallback(
    (state: HostState) => {
      setHostStateRaw(state);
      if (state.internet) setInternetState(state.internet);
      consent.onHostState(state);
    },
    [consent.onHostState],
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

  const clearVideo = useCallback(() => {
    setVideoInfo(null);
  }, []);

  const connectFlow = useConnectFlow({
    notify,
    currentView: () => viewRef.current,
    refreshKnownHosts,
    onTakeOver: () => {
      setUnsavedAsk(null);
      if (!(viewRef.current === "ayarlar" && settingsUnsaved.current)) setView("baglanti");
    },
    onSessionCleared: clearVideo,
    unfinishedTransfers: () => unfinishedSource.current?.() ?? 0,
  });

  const load = useCallback(async () => {
    const [dev, set, known, status, host, viewer, internet, update] = await Promise.allSettled([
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
    if (viewer.status === "fulfilled") connectFlow.adoptStatus(viewer.value);
    if (internet.status === "fulfilled") setInternetState(internet.value);
    if (update.status === "fulfilled") setUpdateState(update.value);
    const firstFailure = [dev, set, host].find((r) => r.status === "rejected") as PromiseRejectedResult | undefined;
    if (firstFailure) setPageLoadError(normalizeError(firstFailure.reason).message || LOAD_FAILED);
    else setPageLoadError(null);
    setLoaded(true);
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
    subs.add("ryn://video-info", (info) => {
      setVideoInfo(info);
      setVideoStop({ session_id: info.session_id, stopped: false, seq: ++stopSeq.current });
    });
    subs.add("ryn://video-stop", (e) => setVideoStop({ session_id: e.session_id, stopped: true, seq: ++stopSeq.current }));
    subs.add("ryn://input-status", setInputStatus);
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
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const goTo = useCallback((target: View) => {
    setView(target);
    if (target === "kayitlar") commands.appStatus().then(setAppStatus, () => {});
  }, []);

  const navigate = useCallback(
    (target: View) => {
      const d = decideNavigation(viewRef.current, target, settingsUnsaved.current, settingsSaving.current);
      if (d.kind === "saving") notify(SAVING_TEXT, "info");
      else if (d.kind === "ask") setUnsavedAsk(target);
      else if (d.kind === "go") goTo(target);
    },
    [goTo, notify],
  );

  const openSettings = useCallback(
    (section: string) => {
      setSettingsSection(section);
      setSettingsRequest((n) => n + 1);
      navigate("ayarlar");
    },
    [navigate],
  );

  const setTheme = useCallback((t: Theme) => {
    applyTheme(t);
    writeStored(THEME_KEY, t);
    setThemeState(t);
  }, []);

  const onSettingsSaved = useCallback(
    (reply: SettingsSetReply) => {
      setSettings(reply.settings);
      refreshDevice();
      if (reply.host_restarted) notify("Paylaşım yeni ayarlarla yeniden başlatıldı.", "ok");
      else if (!reply.warning) notify("Ayarlar kaydedildi.", "ok");
    },
    [notify, refreshDevice],
  );

  const session: ViewerSessionInfo | null = connectFlow.session;

  // Focus the page's heading after a view change or a session's end, unless something has focus.
  const hadSession = useRef(false);
  useEffect(() => {
    const ended = hadSession.current && !session;
    hadSession.current = Boolean(session);
    if (session) return;
    void ended;
    const active = document.activeElement;
    if (active && active !== document.body) return;
    document.querySelector<HTMLElement>(".page-area [data-page-title]")?.focus();
  }, [view, session]);

  const frame: Frame = useMemo(
    () => ({
      device,
      settings,
      appStatus,
      knownHosts,
      hostState,
      internetState,
      pendingConsent: consent.shown,
      videoInfo,
      videoStop,
      inputStatus,
      updateState,
      view,
      settingsSection,
      settingsRequest,
      pageLoadError,
      loaded,
      theme,
      notify,
      navigate,
      openSettings,
      setTheme,
      reload: () => void load(),
      setKnownHosts,
      refreshKnownHosts,
      setSettings,
      setHostState: applyHostState,
      setUpdateState,
      refreshDevice,
      refreshAppStatus,
      setSettingsUnsaved: (v) => {
        settingsUnsaved.current = v;
        setSettingsUnsavedFlag(v);
      },
      setSettingsSaving: (v) => {
        settingsSaving.current = v;
      },
      onSettingsSaved,
      setUnfinishedTransfersSource: (s) => {
        unfinishedSource.current = s;
      },
      connectFlow,
      host,
    }),
    [
      device,
      settings,
      appStatus,
      knownHosts,
      hostState,
      internetState,
      consent.shown,
      videoInfo,
      videoStop,
      inputStatus,
      updateState,
      view,
      settingsSection,
      settingsRequest,
      pageLoadError,
      loaded,
      theme,
      notify,
      navigate,
      openSettings,
      setTheme,
      load,
      refreshKnownHosts,
      applyHostState,
      refreshDevice,
      refreshAppStatus,
      onSettingsSaved,
      connectFlow,
      host,
    ],
  );
  void settingsUnsavedFlag;

  const sessionVideo = session
    ? videoInfo && videoInfo.session_id === session.session_id
      ? videoInfo
      : session.video
    : null;
  const stopForSession = session && videoStop && videoStop.session_id === session.session_id ? videoStop : null;
  const inputNotice =
    session && inputStatus && inputStatus.session_id === session.session_id && inputStatus.ok === false
      ? inputStatus.message || "Karşı bilgisayar şu anda fare ve klavyenizi uygulayamıyor."
      : null;

  return (
    <FrameContext.Provider value={frame}>
      <div className={`app${session ? " app-remote" : ""}`}>
        <HostSessionBanner />
        <UpdateBanner />
        {session ? (
          <RemoteView
            session={session}
            video={sessionVideo}
            stopped={stopForSession ? stopForSession.stopped : false}
            stopSeq={stopForSession ? stopForSession.seq : 0}
            inputNotice={inputNotice}
            onDisconnect={connectFlow.disconnect}
          />
        ) : null}
        <div className="app-main" hidden={Boolean(session)}>
          <nav className="sidebar" aria-label="Ana menü">
            <div className="brand">
              <span className="brand-mark" aria-hidden="true" />
              <span className="brand-name">T-VANO</span>
            </div>
            {PAGES.map((p) => (
              <button
                key={p.id}
                type="button"
                className={`nav-item${view === p.id ? " nav-current" : ""}`}
                aria-current={view === p.id ? "page" : undefined}
                onClick={() => {
                  if (p.id === "ayarlar" && view !== "ayarlar") {
                    setSettingsSection("genel");
                  }
                  navigate(p.id);
                }}
              >
                <Icon name={p.icon} />
                <span>{p.label}</span>
              </button>
            ))}
          </nav>
          <main className={`page-area${!session && (view === "kayitlar" || view === "ayarlar") ? " page-area-fill" : ""}`}>
            {!session && view === "baglanti" ? <ConnectionPage /> : null}
            {!session && view === "kayitlar" ? <RecordsPage /> : null}
            {view === "ayarlar" ? (
              <div hidden={Boolean(session)}>
                <SettingsPage />
              </div>
            ) : null}
          </main>
        </div>
        <ConsentDialog controller={consent} />
        <Dialog
          open={unsavedAsk !== null}
          title="Değişiklikler kaydedilmedi"
          description="Ayarlarda yaptığınız değişiklikleri henüz kaydetmediniz. Bu sayfadan ayrılırsanız değişiklikler silinir."
          onClose={() => setUnsavedAsk(null)}
          footer={
            <>
              <Button onClick={() => setUnsavedAsk(null)}>Ayarlara dön</Button>
              <Button
                variant="danger"
                onClick={() => {
                  const target = unsavedAsk;
                  setUnsavedAsk(null);
                  if (settingsSaving.current) {
                    notify(SAVING_TEXT, "info");
                    return;
                  }
                  if (target) {
                    settingsUnsaved.current = false;
                    goTo(target);
                  }
                }}
              >
                Kaydetmeden ayrıl
              </Button>
            </>
          }
        />
        <Dialog
          open={closeAsk !== null}
          title="Uygulama kapatılsın mı?"
          description={closeQuestionText(closeAsk ?? "viewer_session", hostState?.session ?? null)}
          onClose={() => setCloseAsk(null)}
          footer={
            <>
              <Button onClick={() => setCloseAsk(null)}>Vazgeç</Button>
              <Button
                variant="primary"
                onClick={async () => {
                  try {
                    await commands.appExit();
                  } catch (e) {
                    setCloseAsk(null);
                    notify(normalizeError(e).message || "Uygulama kapatılamadı.", "err");
                  }
                }}
              >
                Uygulamayı kapat
              </Button>
            </>
          }
        />
        <ToastList toasts={toasts} raised={view === "ayarlar" && !session} />
      </div>
    </FrameContext.Provider>
  );
}

export type { ConsentRequest };
