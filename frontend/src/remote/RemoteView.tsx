import { useRef, useState } from "react";
import type { VideoInfo, ViewerSessionInfo } from "../bridge/types";
import { Button } from "../components";
import { useFrame } from "../frame/FrameContext";
import { SessionFilePanel } from "../files/SessionFilePanel";
import { DetailsDialog } from "./DetailsDialog";
import { RemoteToolbar } from "./RemoteToolbar";
import { sleep } from "./sleep";
import { useCanvasInput } from "./useCanvasInput";
import { useCursorEvents, useCursorOverlay } from "./useCursorOverlay";
import { useInputSender } from "./useInputSender";
import { useRemoteWindow } from "./useRemoteWindow";
import { useSessionStats } from "./useSessionStats";
import { useVideoPipeline } from "./useVideoPipeline";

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
export const unsentCharacterText = (character: string) =>
  `“${character}” karşı bilgisayara gönderilemedi: tuşlar karşıya klavyedeki yerleriyle gider; bu bilgisayarın klavye düzeninde tuşu olmayan karakterler gönderilemez.`;

// The remote view of one session. Its parts keep the order in which their effects run: the
// picture's pipeline (which starts the session's record) before the statistics, the cursor's
// events, the window's listeners and, last, the canvas's input.
export function RemoteView({ session, video, stopped, stopSeq, inputNotice, onDisconnect }: RemoteViewProps) {
  const { notify } = useFrame();
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const overlayRef = useRef<HTMLCanvasElement>(null);
  const toolbarRef = useRef<HTMLDivElement>(null);
  // Set by the pipeline while pictures flow; the cursor and the input read it.
  const flowingRef = useRef(false);
  const [focused, setFocused] = useState(false);
  const [detailsOpen, setDetailsOpen] = useState(false);
  const [filesOpen, setFilesOpen] = useState(false);
  const disconnecting = useRef(false);
  // Said once a session: every further such character would repeat it.
  const unsentTold = useRef(false);

  const input = useInputSender();
  const { releaseAll } = input;
  const { cursor, requestCursorDraw } = useCursorOverlay(canvasRef, overlayRef, flowingRef, session.remote_cursor);
  const picture = useVideoPipeline({ canvasRef, flowingRef, session, stopped, stopSeq, releaseAll, requestCursorDraw });
  const { phase } = picture;
  const { stats, grade } = useSessionStats(session, video, picture.drawnFpsRef, picture.decodeRef);
  useCursorEvents(session.session_id, session.remote_cursor, cursor, overlayRef, requestCursorDraw, phase, focused);
  const { wide, fullscreen, toggleFullscreen } = useRemoteWindow(canvasRef, input, requestCursorDraw);
  useCanvasInput({
    canvasRef,
    toolbarRef,
    flowingRef,
    input,
    sessionId: session.session_id,
    remoteCursor: session.remote_cursor,
    cursor,
    requestCursorDraw,
    setFocused,
    onUnsentCharacter: (character) => {
      if (unsentTold.current) return;
      unsentTold.current = true;
      notify(unsentCharacterText(character), "warn");
    },
  });

  const sendKeys = (codes: string[]) => {
    input.sendKeys(codes);
    canvasRef.current?.focus();
  };

  const disconnect = async () => {
    if (disconnecting.current) return;
    disconnecting.current = true;
    try {
      releaseAll();
      await Promise.race([input.sender.current.flush(), sleep(300)]);
      await onDisconnect();
    } finally {
      disconnecting.current = false;
    }
  };

  const silent = stats?.host_silent === true;
  const shownFps = silent ? 0 : picture.drawnFps;
  // A silent host explains input that cannot be delivered too.
  const warning = silent ? SILENT_TEXT : input.failing ? FAILING_TEXT : inputNotice;

  return (
    <div className="remote-view">
      <RemoteToolbar
        toolbarRef={toolbarRef}
        session={session}
        phase={phase}
        flowing={picture.flowing}
        stats={stats}
        grade={grade}
        shownFps={shownFps}
        wide={wide}
        fullscreen={fullscreen}
        detailsOpen={detailsOpen}
        onToggleDetails={() => setDetailsOpen((v) => !v)}
        filesOpen={filesOpen}
        onToggleFiles={() => setFilesOpen((v) => !v)}
        onSendKeys={sendKeys}
        onToggleFullscreen={toggleFullscreen}
        onDisconnect={disconnect}
      />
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
              <div>{phase === "video-bekliyor" ? "Uzak ekran bekleniyor…" : picture.message || "Uzak ekran şu an gösterilemiyor"}</div>
              {phase === "hata" && picture.retry ? (
                <Button
                  variant="primary"
                  onClick={() => {
                    picture.retryPicture();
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
        decodeMs={picture.decodeRef.current.ms}
        video={video}
        session={session}
        notify={notify}
      />
    </div>
  );
}
