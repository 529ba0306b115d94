import { useCallback, useRef, useState } from "react";
import { commands } from "../bridge/ipc";
import type { AppStatus } from "../bridge/types";
import { decideNavigation, SAVING_TEXT, type View } from "../frame/navigation";
import type { ToastTone } from "../frame/toasts";

// The page shown behind everything and the moves between pages: a move away from unsaved
// settings asks first, and none is made while they are being saved. The settings page reports its
// edit state here; a request to open one of its sections counts up so that the same one opens again.
export function useNavigation(notify: (text: string, tone?: ToastTone) => void, setAppStatus: (status: AppStatus) => void) {
  const [view, setView] = useState<View>("baglanti");
  const [settingsSection, setSettingsSection] = useState("genel");
  const [settingsRequest, setSettingsRequest] = useState(0);
  const [unsavedAsk, setUnsavedAsk] = useState<View | null>(null);
  const viewRef = useRef<View>(view);
  viewRef.current = view;
  const settingsUnsaved = useRef(false);
  const settingsSaving = useRef(false);
  const [settingsUnsavedFlag, setSettingsUnsavedFlag] = useState(false);
  void settingsUnsavedFlag;

  const goTo = useCallback((target: View) => {
    setView(target);
    if (target === "kayitlar") commands.appStatus().then(setAppStatus, () => {});
    // setAppStatus is the frame's state setter, the same function on every render.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const navigate = useCallback(
    (target: View) => {
      const d = decideNavigation(viewRef.current, target, settingsUnsaved.current, settingsSaving.current);
      if (d.kind === "saving") notify(SAVING_TEXT, "info");
      else if (d.kind === "ask") setUnsavedAsk(target);
      else if (d.kind === "go") goTo(target);
    },
    [goTo, notify],
  );

  const openSettings = useCallback(
    (section: string) => {
      setSettingsSection(section);
      setSettingsRequest((n) => n + 1);
      navigate("ayarlar");
    },
    [navigate],
  );

  // The answer "Kaydetmeden ayrıl" to the unsaved settings' question.
  const leaveUnsaved = () => {
    const target = unsavedAsk;
    setUnsavedAsk(null);
    if (settingsSaving.current) {
      notify(SAVING_TEXT, "info");
      return;
    }
    if (target) {
      settingsUnsaved.current = false;
      goTo(target);
    }
  };

  const setSettingsUnsaved = (v: boolean) => {
    settingsUnsaved.current = v;
    setSettingsUnsavedFlag(v);
  };
  const setSettingsSaving = (v: boolean) => {
    settingsSaving.current = v;
  };

  return {
    view,
    setView,
    viewRef,
    settingsSection,
    setSettingsSection,
    settingsRequest,
    settingsUnsaved,
    unsavedAsk,
    setUnsavedAsk,
    navigate,
    openSettings,
    leaveUnsaved,
    setSettingsUnsaved,
    setSettingsSaving,
  };
}

export type Navigation = ReturnType<typeof useNavigation>;
