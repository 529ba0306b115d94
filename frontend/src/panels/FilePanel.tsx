import type { ViewerSessionInfo } from "../bridge/types";

// Slot for the file panel of the remote view; the transfers it keeps are reported to the frame
// through `setUnfinishedTransfersSource`.
export function FilePanel(_props: { session: ViewerSessionInfo; open: boolean; onClose: () => void }) {
  return null;
}
