import { useEffect, useState, type MutableRefObject } from "react";
import { Subscriptions } from "../bridge/ipc";
import type { VideoInfo, VideoStats, ViewerSessionInfo } from "../bridge/types";
import { sessionStats, statsSample, type Health } from "./stats";

// The session's statistics: the host's figures as they come, the health grade of each with what
// this view measured itself, and the session's record (picture size, encoder) for the support text.
export function useSessionStats(
  session: ViewerSessionInfo,
  video: VideoInfo | null,
  drawnFpsRef: MutableRefObject<number | null>,
  decodeRef: MutableRefObject<{ ms: number | null; at: number }>,
) {
  const [stats, setStats] = useState<VideoStats | null>(null);
  const [grade, setGrade] = useState<Health | null>(null);

  useEffect(() => {
    if (video) sessionStats.update({ width: video.width, height: video.height });
  }, [video]);

  useEffect(() => {
    const subs = new Subscriptions();
    subs.add("ryn://video-stats", (s) => {
      if ((s as { session_id?: number }).session_id !== session.session_id) return;
      setStats(s);
      const result = sessionStats.record(statsSample(s, drawnFpsRef.current, decodeRef.current, performance.now()));
      if (result) setGrade(result);
      if (typeof s.encoder === "string" && s.encoder) {
        sessionStats.update({ encoder: s.encoder, hardware: typeof s.hardware === "boolean" ? s.hardware : null });
      }
    });
    return () => subs.close();
  }, [session.session_id, drawnFpsRef, decodeRef]);

  return { stats, grade };
}
