import { useEffect, useState } from "react";
import { addAllowedDevice, formFromView, mergeForm, type AddFields, type CodeState, type SettingsForm, type SettingsView } from "./form";

const sameView = (a: SettingsView | null, b: SettingsView | null) => JSON.stringify(a) === JSON.stringify(b);

// The settings being edited: the settings last taken in (the baseline) and the form over them,
// the access code typed, the device being added, and the save's error. Settings that change while
// the form is edited (elsewhere, or a save's reply) are merged under the user's own changes.
export function useSettingsForm(settings: SettingsView | null) {
  const [baseline, setBaseline] = useState<SettingsView | null>(null);
  const [form, setForm] = useState<SettingsForm | null>(null);
  const [code, setCode] = useState<CodeState>({ typed: "", removal: false });
  const [showCode, setShowCode] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [add, setAdd] = useState<AddFields>({ fingerprint: "", name: "" });
  const [addError, setAddError] = useState<string | null>(null);
  const [serverOpen, setServerOpen] = useState(false);

  // Taking in settings that changed (first load, elsewhere, or a save reply).
  useEffect(() => {
    if (!settings || sameView(settings, baseline)) return;
    if (!baseline) setServerOpen(settings.rendezvous_custom === true);
    setForm((f) => (!f || !baseline ? formFromView(settings) : mergeForm(f, baseline, settings)));
    setBaseline(settings);
    // New settings only: the baseline is this effect's own record of the last ones taken in, and
    // its change is no new settings.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [settings]);

  const edit = (patch: Partial<SettingsForm>) => {
    setForm((f) => (f ? { ...f, ...patch } : f));
    setSaveError(null);
  };

  const editCode = (c: CodeState) => {
    setCode(c);
    setSaveError(null);
  };

  const revert = () => {
    if (!baseline) return;
    setForm(formFromView(baseline));
    setCode({ typed: "", removal: false });
    setShowCode(false);
    setSaveError(null);
    setAdd({ fingerprint: "", name: "" });
    setAddError(null);
  };

  const addDevice = () => {
    if (!form) return;
    const r = addAllowedDevice(form, add);
    if (!r.ok) {
      setAddError(r.error);
      return;
    }
    setForm(r.form);
    setAdd({ fingerprint: "", name: "" });
    setAddError(null);
    setSaveError(null);
  };

  // A save's reply is the new baseline; the code typed is spent.
  const takeSaved = (view: SettingsView) => {
    setBaseline(view);
    setForm(formFromView(view));
    setCode({ typed: "", removal: false });
    setShowCode(false);
  };

  return {
    baseline,
    form,
    code,
    editCode,
    showCode,
    setShowCode,
    saveError,
    setSaveError,
    add,
    setAdd,
    addError,
    setAddError,
    serverOpen,
    setServerOpen,
    edit,
    revert,
    addDevice,
    takeSaved,
  };
}

export type SettingsFormState = ReturnType<typeof useSettingsForm>;
