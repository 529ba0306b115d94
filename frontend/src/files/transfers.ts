// The page's one transfer list, fed by the native side's events.
import { commands, listen } from "../bridge/ipc";
import type { EventName } from "../bridge/types";
import { TransferStore } from "./transferStore";

export const transferStore = new TransferStore({
  listen: (event, handler) => listen(event as EventName, handler as never),
  viewerStatus: () => commands.viewerStatus(),
});
