import { useEffect } from "react";
import { useFrame } from "../frame/FrameContext";
import type { ViewerSessionInfo } from "../bridge/types";
import { FilePanel } from "./FilePanel";
import { transferStore } from "./transfers";

// The remote view's file panel; the transfer list outlives it and tells the
// frame how many transfers are unfinished.
export function SessionFilePanel({ open, onClose }: { session: ViewerSessionInfo; open: boolean; onClose: () => void }) {
  const { setUnfinishedTransfersSource } = useFrame();
  useEffect(() => {
    setUnfinishedTransfersSource(() => transferStore.interruptedCount());
  }, [setUnfinishedTransfersSource]);
  return open ? <FilePanel onClose={onClose} /> : null;
}
