import { useState } from "react";
import { commands, invokeRaw } from "../bridge/ipc";
import { checkManualPath, localFileName } from "./paths";
import { transferStore } from "./transfers";

// Once the system's file picker has been refused with a plain text, this page
// never asks for it again and goes straight to the typed-path form.
let pickerUnavailable = false;

export const messageOf = (e: unknown) => (e instanceof Error ? e.message : typeof e === "string" ? e : "");

// Sending files of this computer to the host: the system's file picker, or the typed-path form
// where there is none; each file sent becomes a transfer row, a refused start a failed one.
export function useFileSending() {
  const [manualOpen, setManualOpen] = useState(false);
  const [manualText, setManualText] = useState("");
  const [manualError, setManualError] = useState<string | null>(null);
  const [picking, setPicking] = useState(false);

  const send = (localPath: string) => {
    commands.ftUpload(localPath).then(
      (id) => transferStore.started(true, id, localFileName(localPath)),
      (err: unknown) => transferStore.startFailed(true, localFileName(localPath), messageOf(err)),
    );
  };

  const onSendClick = async () => {
    if (manualOpen) {
      setManualOpen(false);
      return;
    }
    if (pickerUnavailable) {
      setManualOpen(true);
      return;
    }
    if (picking) return;
    setPicking(true);
    try {
      const paths = await invokeRaw("ft_pick_files");
      if (Array.isArray(paths)) for (const p of paths) if (typeof p === "string" && p !== "") send(p);
    } catch (e) {
      if (typeof e === "string") pickerUnavailable = true;
      setManualOpen(true);
    } finally {
      setPicking(false);
    }
  };

  const submitManual = () => {
    const r = checkManualPath(manualText);
    if (!r.ok) {
      setManualError(r.message);
      return;
    }
    setManualError(null);
    setManualText("");
    send(r.path);
  };

  const editManual = (text: string) => {
    setManualText(text);
    setManualError(null);
  };

  return { manualOpen, manualText, manualError, picking, send, onSendClick, submitManual, editManual };
}
