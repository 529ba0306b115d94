import { useCallback, useState } from "react";
import { commands } from "../bridge/ipc";
import type { AppStatus, DeviceInfo, KnownHostView, SettingsSetReply, SettingsView, UpdateStateView } from "../bridge/types";
import { applyTheme, readTheme, THEME_KEY, writeStored, type Theme } from "../frame/theme";
import type { ToastTone } from "../frame/toasts";

// What the frame reads from the native side for every page (this device, the settings, the
// application's status, the known hosts, the update's state), whether the first load has ended
// and what failed in it, and the page's theme.
export function useAppData(notify: (text: string, tone?: ToastTone) => void) {
  const [device, setDevice] = useState<DeviceInfo | null>(null);
  const [settings, setSettings] = useState<SettingsView | null>(null);
  const [appStatus, setAppStatus] = useState<AppStatus | null>(null);
  const [knownHosts, setKnownHosts] = useState<KnownHostView[]>([]);
  const [updateState, setUpdateState] = useState<UpdateStateView | null>(null);
  const [pageLoadError, setPageLoadError] = useState<string | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [theme, setThemeState] = useState<Theme>(() => readTheme());

  const refreshKnownHosts = useCallback(() => {
    commands.knownHosts().then(setKnownHosts, () => {});
  }, []);
  const refreshDevice = useCallback(() => {
    commands.deviceInfo().then(setDevice, () => {});
  }, []);
  const refreshAppStatus = useCallback(() => {
    commands.appStatus().then(setAppStatus, () => {});
  }, []);

  const setTheme = useCallback((t: Theme) => {
    applyTheme(t);
    writeStored(THEME_KEY, t);
    setThemeState(t);
  }, []);

  const onSettingsSaved = useCallback(
    (reply: SettingsSetReply) => {
      setSettings(reply.settings);
      refreshDevice();
      if (reply.host_restarted) notify("Paylaşım yeni ayarlarla yeniden başlatıldı.", "ok");
      else if (!reply.warning) notify("Ayarlar kaydedildi.", "ok");
    },
    [notify, refreshDevice],
  );

  return {
    device,
    setDevice,
    settings,
    setSettings,
    appStatus,
    setAppStatus,
    knownHosts,
    setKnownHosts,
    updateState,
    setUpdateState,
    pageLoadError,
    setPageLoadError,
    loaded,
    setLoaded,
    theme,
    setTheme,
    refreshKnownHosts,
    refreshDevice,
    refreshAppStatus,
    onSettingsSaved,
  };
}

export type AppData = ReturnType<typeof useAppData>;
