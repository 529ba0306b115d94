import type { CommandErrorRecord, ConnectProgress, ViewerSessionInfo, ViewerStateEvent } from "../bridge/types";

// The viewer's connect flow as the frame hands it to every page: where an attempt stands, the
// session it opened, and its actions. The connect feature builds it (connect/useConnectFlow.ts).

export type ConnectPhase =
  | { kind: "idle" }
  | { kind: "connecting"; target: string }
  | { kind: "confirm_identity"; target: string; pin: string | null; identity: CommandErrorRecord }
  | { kind: "ask_pin"; target: string; accepted: string | null; failed: boolean; message: string };

export interface ConnectFailure {
  kind: string;
  message: string;
  technical: string | null;
  target: string;
  // When the host named a wait before the next try (an access-code lock, a cool-down): the moment
  // it ends, on performance.now()'s clock; the message counts down to it and then goes.
  waitEnds: number | null;
}

export interface ClosedNotice {
  message: string;
  target: string | null;
}

export interface ConnectFlow {
  phase: ConnectPhase;
  progress: ConnectProgress | null;
  failure: ConnectFailure | null;
  closedNotice: ClosedNotice | null;
  session: ViewerSessionInfo | null;
  connect: (target: string, pin?: string | null, accepted?: string | null) => Promise<void>;
  cancel: () => Promise<void>;
  disconnect: () => Promise<void>;
  onViewerState: (event: ViewerStateEvent) => void;
  onProgress: (p: ConnectProgress) => void;
  // Start-up: a session already open is adopted; an attempt already running is watched.
  adoptStatus: (status: { connecting: boolean; session: ViewerSessionInfo | null }) => void;
  clearFailure: () => void;
  clearClosedNotice: () => void;
}
