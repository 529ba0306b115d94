import { useCallback, useRef, useState } from "react";
import type { InputStatus, VideoInfo, VideoStop, ViewerSessionInfo } from "../bridge/types";
import { useConnectFlow } from "../connect/useConnectFlow";
import type { VideoStopMarker } from "../frame/FrameContext";
import type { ToastTone } from "../frame/toasts";
import type { Navigation } from "./useNavigation";

export interface ViewerStateDeps {
  notify: (text: string, tone?: ToastTone) => void;
  nav: Navigation;
  refreshKnownHosts: () => void;
}

// What the remote view is shown of its session's video and input.
export interface SessionVideo {
  video: VideoInfo | null;
  stopped: boolean;
  stopSeq: number;
  inputNotice: string | null;
}

// The video and input of the current session: the newest video information and stop or start
// marker and the input status count only when they are of this session.
export function sessionVideo(
  session: ViewerSessionInfo,
  videoInfo: VideoInfo | null,
  videoStop: VideoStopMarker | null,
  inputStatus: InputStatus | null,
): SessionVideo {
  const stopForSession = videoStop && videoStop.session_id === session.session_id ? videoStop : null;
  return {
    video: videoInfo && videoInfo.session_id === session.session_id ? videoInfo : session.video,
    stopped: stopForSession ? stopForSession.stopped : false,
    stopSeq: stopForSession ? stopForSession.seq : 0,
    inputNotice:
      inputStatus && inputStatus.session_id === session.session_id && inputStatus.ok === false
        ? inputStatus.message || "Karşı bilgisayar şu anda fare ve klavyenizi uygulayamıyor."
        : null,
  };
}

// Connecting to another computer as the frame holds it: the connect flow and its session, the
// host's video information and its stops and starts (numbered, so that each is seen once), and
// whether the host can apply this computer's input.
export function useViewerState({ notify, nav, refreshKnownHosts }: ViewerStateDeps) {
  const [videoInfo, setVideoInfo] = useState<VideoInfo | null>(null);
  const [videoStop, setVideoStop] = useState<VideoStopMarker | null>(null);
  const [inputStatus, setInputStatus] = useState<InputStatus | null>(null);
  const stopSeq = useRef(0);
  // The file panel's count of its unfinished transfers, asked before a session is left.
  const unfinishedSource = useRef<(() => number) | null>(null);

  const clearVideo = useCallback(() => {
    setVideoInfo(null);
  }, []);

  const { viewRef, settingsUnsaved, setUnsavedAsk, setView } = nav;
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
  const setUnfinishedTransfersSource = (source: (() => number) | null) => {
    unfinishedSource.current = source;
  };

  const onVideoInfo = (info: VideoInfo) => {
    setVideoInfo(info);
    setVideoStop({ session_id: info.session_id, stopped: false, seq: ++stopSeq.current });
  };
  const onVideoStop = (e: VideoStop) => setVideoStop({ session_id: e.session_id, stopped: true, seq: ++stopSeq.current });

  const forSession = (session: ViewerSessionInfo) => sessionVideo(session, videoInfo, videoStop, inputStatus);

  return { videoInfo, videoStop, inputStatus, setInputStatus, connectFlow, onVideoInfo, onVideoStop, forSession, setUnfinishedTransfersSource };
}

export type ViewerState = ReturnType<typeof useViewerState>;
