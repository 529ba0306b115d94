import { useEffect, useRef, useState } from "react";
import type { ConsentRequest, ViewerSessionInfo } from "../bridge/types";
import { ConnectionPage } from "./ConnectionPage";
import { RecordsPage } from "../records/RecordsPage";
import { SettingsPage } from "../settings/SettingsPage";
import { ConsentDialog } from "../host/ConsentDialog";
import { HostSessionBanner } from "../host/HostSessionBanner";
import { RemoteView } from "../remote/RemoteView";
import { UpdateBanner } from "../updates/UpdateBanner";
import { FrameContext } from "../frame/FrameContext";
import { useRestingCaret } from "../frame/restingCaret";
import { ToastList } from "./ToastList";
import { CloseQuestion, UnsavedQuestion } from "./FrameQuestions";
import { Sidebar } from "./Sidebar";
import { useAppData } from "./useAppData";
import { useFrameEvents } from "./useFrameEvents";
import { useFrameValue } from "./useFrameValue";
import { useHostState } from "./useHostState";
import { useNavigation } from "./useNavigation";
import { useToasts } from "./useToasts";
import { useViewerState } from "./useViewerState";

// The window: the frame's state set together from its parts (toasts, the native side's records,
// sharing this screen, the pages, connecting to another computer, the first load and the events),
// in the order their effects ran before, and the pages, the remote view and the questions.
export function App() {
  const { toasts, notify } = useToasts();
  const data = useAppData(notify);
  const hostParts = useHostState(notify, data.setSettings);
  const nav = useNavigation(notify, data.setAppStatus);
  const viewer = useViewerState({ notify, nav, refreshKnownHosts: data.refreshKnownHosts });
  // The reason of the window's close request while it is asked about, else null.
  const [closeAsk, setCloseAsk] = useState<string | null>(null);
  const load = useFrameEvents(data, hostParts, viewer, notify, setCloseAsk);
  const { view } = nav;
  useRestingCaret();
  const session: ViewerSessionInfo | null = viewer.connectFlow.session;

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

  const frame = useFrameValue({ data, hostParts, viewer, nav, notify, load });
  const remote = session ? viewer.forSession(session) : null;

  return (
    <FrameContext.Provider value={frame}>
      <div className={`app${session ? " app-remote" : ""}`}>
        <HostSessionBanner />
        <UpdateBanner />
        {session && remote ? (
          <RemoteView
            session={session}
            video={remote.video}
            stopped={remote.stopped}
            stopSeq={remote.stopSeq}
            inputNotice={remote.inputNotice}
            onDisconnect={viewer.connectFlow.disconnect}
          />
        ) : null}
        <div className="app-main" hidden={Boolean(session)}>
          <Sidebar view={view} navigate={nav.navigate} setSettingsSection={nav.setSettingsSection} />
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
        <ConsentDialog controller={hostParts.consent} />
        <UnsavedQuestion open={nav.unsavedAsk !== null} onBack={() => nav.setUnsavedAsk(null)} onLeave={nav.leaveUnsaved} />
        <CloseQuestion reason={closeAsk} session={hostParts.hostState?.session ?? null} onBack={() => setCloseAsk(null)} notify={notify} />
        <ToastList toasts={toasts} raised={view === "ayarlar" && !session} />
      </div>
    </FrameContext.Provider>
  );
}

export type { ConsentRequest };
