import { useEffect, useMemo, useRef, useState, type RefObject } from "react";
import { commands } from "../bridge/ipc";
import type { HostSession, SettingsSetReply } from "../bridge/types";
import { buildPayload, devicePending, footerStatus, isDirty, newPinArgument, validationMessage, type SettingsView } from "./form";
import type { SettingsFormState } from "./useSettingsForm";

export interface SaveParts {
  settings: SettingsView | null;
  running: boolean;
  // The viewer connected to this computer's sharing now, if any.
  session: HostSession | null;
  onSaved: (reply: SettingsSetReply) => void;
  onDirtyChange: (dirty: boolean) => void;
  onSavingChange: (saving: boolean) => void;
}

// Saving the form: what it would send and whether it may, the frame told of unsaved changes and of
// a save under way (and of neither once the page closes), the question before a save that ends a
// live session, the save itself, and the footer's status line. After a save the focus stays where
// it was, or goes to the page's heading when that place is gone.
export function useSettingsSave(props: SaveParts, f: SettingsFormState, panel: RefObject<HTMLDivElement>, heading: RefObject<HTMLHeadingElement>) {
  const { settings, running } = props;
  const { baseline, form, code, add } = f;
  const [saving, setSaving] = useState(false);
  const [lastWarning, setLastWarning] = useState<string | null>(null);
  const [confirmRestart, setConfirmRestart] = useState(false);
  const callbacks = useRef(props);
  callbacks.current = props;

  const built = useMemo(() => (baseline && form ? buildPayload(baseline, form, code) : null), [baseline, form, code]);
  const validation = form ? validationMessage(form, code) : null;
  const dirty = baseline && form ? isDirty(baseline, form, code, add) : false;

  useEffect(() => {
    callbacks.current.onDirtyChange(dirty);
  }, [dirty]);
  useEffect(() => {
    callbacks.current.onSavingChange(saving);
  }, [saving]);
  useEffect(
    () => () => {
      callbacks.current.onDirtyChange(false);
      callbacks.current.onSavingChange(false);
    },
    [],
  );

  const payloadNotEmpty = built ? !built.empty : false;
  const canSave =
    !saving && !!form && !!settings && !validation && (settings.needs_review === true || payloadNotEmpty);

  // The question goes with the session it was about.
  useEffect(() => {
    if (!props.session) setConfirmRestart(false);
  }, [props.session]);

  // A change that restarts sharing ends a live session: the user hears of it and chooses first.
  const askThenSave = () => {
    if (running && props.session && built?.restart && !validation) setConfirmRestart(true);
    else void save();
  };

  const save = async () => {
    setConfirmRestart(false);
    if (!baseline || !form || !built) return;
    if (validation) {
      f.setSaveError(validation);
      return;
    }
    const before = document.activeElement as HTMLElement | null;
    setSaving(true);
    f.setSaveError(null);
    try {
      const reply = await commands.settingsSet(built.payload, newPinArgument(code));
      callbacks.current.onSaved(reply);
      setLastWarning(reply.warning ?? null);
      f.takeSaved(reply.settings as unknown as SettingsView);
      if (reply.warning) panel.current?.scrollTo?.({ top: 0 });
    } catch (e) {
      const msg = e instanceof Error ? e.message : "";
      f.setSaveError(msg || "Ayarlar kaydedilemedi.");
    } finally {
      setSaving(false);
      window.setTimeout(() => {
        const now = document.activeElement as HTMLElement | null;
        const lost = !now || now === document.body || !now.isConnected || (now as HTMLButtonElement).disabled;
        if (!lost) return;
        if (before && before.isConnected && !(before as HTMLButtonElement).disabled) before.focus();
        else heading.current?.focus();
      }, 0);
    }
  };

  const status = footerStatus({
    saveError: f.saveError,
    validation,
    running,
    restart: built?.restart ?? false,
    payloadNotEmpty,
    devicePending: devicePending(add),
    lastWarning,
  });

  return { saving, lastWarning, confirmRestart, setConfirmRestart, dirty, canSave, askThenSave, save, status };
}
