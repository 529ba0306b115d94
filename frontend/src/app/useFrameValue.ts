import { useMemo } from "react";
import type { Frame } from "../frame/FrameContext";
import type { ToastTone } from "../frame/toasts";
import type { AppData } from "./useAppData";
import type { HostStateParts } from "./useHostState";
import type { Navigation } from "./useNavigation";
import type { ViewerState } from "./useViewerState";

export interface FrameParts {
  data: AppData;
  hostParts: HostStateParts;
  viewer: ViewerState;
  nav: Navigation;
  notify: (text: string, tone?: ToastTone) => void;
  load: () => Promise<void>;
}

// The frame every page reads (useFrame): made anew only when one of its members changes.
export function useFrameValue({ data, hostParts, viewer, nav, notify, load }: FrameParts): Frame {
  const { device, settings, appStatus, knownHosts, updateState, pageLoadError, loaded, theme } = data;
  const { setTheme, setKnownHosts, refreshKnownHosts, setSettings, setUpdateState, refreshDevice, refreshAppStatus, onSettingsSaved } = data;
  const { hostState, internetState, consent, applyHostState, host } = hostParts;
  const { videoInfo, videoStop, inputStatus, connectFlow } = viewer;
  const { view, settingsSection, settingsRequest, navigate, openSettings } = nav;
  return useMemo(
    () => ({
      device,
      settings,
      appStatus,
      knownHosts,
      hostState,
      internetState,
      pendingConsent: consent.shown,
      videoInfo,
      videoStop,
      inputStatus,
      updateState,
      view,
      settingsSection,
      settingsRequest,
      pageLoadError,
      loaded,
      theme,
      notify,
      navigate,
      openSettings,
      setTheme,
      reload: () => void load(),
      setKnownHosts,
      refreshKnownHosts,
      setSettings,
      setHostState: applyHostState,
      setUpdateState,
      refreshDevice,
      refreshAppStatus,
      setSettingsUnsaved: nav.setSettingsUnsaved,
      setSettingsSaving: nav.setSettingsSaving,
      onSettingsSaved,
      setUnfinishedTransfersSource: viewer.setUnfinishedTransfersSource,
      connectFlow,
      host,
    }),
    // What is left out are state setters and functions made once (the same on every render): the
    // value changes with the state it carries.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [
      device,
      settings,
      appStatus,
      knownHosts,
      hostState,
      internetState,
      consent.shown,
      videoInfo,
      videoStop,
      inputStatus,
      updateState,
      view,
      settingsSection,
      settingsRequest,
      pageLoadError,
      loaded,
      theme,
      notify,
      navigate,
      openSettings,
      setTheme,
      load,
      refreshKnownHosts,
      applyHostState,
      refreshDevice,
      refreshAppStatus,
      onSettingsSaved,
      connectFlow,
      host,
    ],
  );
}
