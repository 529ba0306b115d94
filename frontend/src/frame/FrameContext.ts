import { createContext, useContext } from "react";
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
} from "../bridge/types";
import type { ConnectFlow } from "./connectFlow";
import type { View } from "./navigation";
import type { Theme } from "./theme";
import type { ToastTone } from "./toasts";

export interface StartError {
  kind: string;
  message: string;
  stopping: boolean;
}

// The share switch's actions, held by the frame so their error outlives the page.
export interface HostActions {
  busy: boolean;
  startError: StartError | null;
  toggle: (on: boolean) => Promise<void>;
  clearStartError: () => void;
}

export interface VideoStopMarker {
  session_id: number;
  stopped: boolean;
  seq: number;
}

// What the frame holds and hands to every panel.
export interface Frame {
  device: DeviceInfo | null;
  settings: SettingsView | null;
  appStatus: AppStatus | null;
  knownHosts: KnownHostView[];
  hostState: HostState | null;
  internetState: InternetState | null;
  pendingConsent: ConsentRequest | null;
  videoInfo: VideoInfo | null;
  videoStop: VideoStopMarker | null;
  inputStatus: InputStatus | null;
  updateState: UpdateStateView | null;
  view: View;
  settingsSection: string;
  settingsRequest: number;
  pageLoadError: string | null;
  loaded: boolean;
  theme: Theme;

  notify: (text: string, tone?: ToastTone) => void;
  navigate: (view: View) => void;
  openSettings: (section: string) => void;
  setTheme: (theme: Theme) => void;
  reload: () => void;

  setKnownHosts: (rows: KnownHostView[]) => void;
  refreshKnownHosts: () => void;
  setSettings: (settings: SettingsView) => void;
  setHostState: (state: HostState) => void;
  setUpdateState: (state: UpdateStateView) => void;
  refreshDevice: () => void;
  refreshAppStatus: () => void;

  // The settings page reports its edit state and saves here.
  setSettingsUnsaved: (value: boolean) => void;
  setSettingsSaving: (value: boolean) => void;
  onSettingsSaved: (reply: SettingsSetReply) => void;

  // The file panel tells how many transfers are unfinished.
  setUnfinishedTransfersSource: (source: (() => number) | null) => void;

  connectFlow: ConnectFlow;
  host: HostActions;
}

export const FrameContext = createContext<Frame | null>(null);

export function useFrame(): Frame {
  const frame = useContext(FrameContext);
  if (!frame) throw new Error("frame missing");
  return frame;
}
