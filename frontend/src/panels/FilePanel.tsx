import { useEffect } from "react";
import { useFrame } from "../app/FrameContext";
import type { ViewerSessionInfo } from "../bridge/types";
import { FilePanel as Panel } from "../files/FilePanel";
import { transferStore } from "../files/transfers";

// The remote view's file panel; the transfer list outlives it and tells the
// frame how many transfers are unfinished.
export function FilePanel({ open, onClose }: { session: ViewerSessionInfo; open: boolean; onClose: () => void }) {
  const { setUnfinishedTransfersSource } = useFrame();
  useEffect(() => {
    setUnfinishedTransfersSource(() => transferStore.interruptedCount());
  }, [setUnfinishedTransfersSource]);
  return open ? <Panel onClose={onClose} /> : null;
}
