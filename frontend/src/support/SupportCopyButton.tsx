import { useEffect, useRef, useState } from "react";
import { commands } from "../bridge/ipc";
import { Button, Icon, copyText } from "../components";
import { buildSupportText, fromRecorder, type RecorderView, type SupportInfoView } from "./supportText";

const readSupportInfo = (): Promise<SupportInfoView | null> =>
  commands.supportInfo().then(
    (info) => info as unknown as SupportInfoView,
    () => null,
  );

// "Destek bilgisi kopyala": reads the computer's facts, takes the session
// recorder's snapshot and copies the redacted text.
//
// The facts are read when the button appears, not on the click: an engine
// lets the page write the clipboard only while it is still handling the
// user's click, and an awaited command answer ends that (the program's web
// view then refuses every write). With the facts at hand the click builds the
// text and writes it at once.
export function SupportCopyButton({ snapshot }: { snapshot: () => RecorderView }) {
  const [result, setResult] = useState<null | boolean>(null);
  const timer = useRef<number | undefined>(undefined);
  const info = useRef<{ value: SupportInfoView | null } | null>(null);
  const pending = useRef<Promise<SupportInfoView | null> | null>(null);
  useEffect(() => {
    let alive = true;
    const p = readSupportInfo();
    pending.current = p;
    p.then((value) => {
      if (alive) info.current = { value };
    });
    return () => {
      alive = false;
      window.clearTimeout(timer.current);
    };
  }, []);

  const copy = async () => {
    let ok: boolean;
    if (info.current) {
      ok = await copyText(buildSupportText(info.current.value, fromRecorder(snapshot()), new Date()));
    } else {
      // Clicked before the first answer came: wait for it (an engine that keeps the click's
      // permission across the wait still copies).
      const value = await (pending.current ?? readSupportInfo());
      info.current = { value };
      ok = await copyText(buildSupportText(value, fromRecorder(snapshot()), new Date()));
    }
    setResult(ok);
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => setResult(null), 1800);
  };

  return (
    <Button size="sm" icon={<Icon name={result ? "check" : "copy"} />} onClick={copy}>
      {result === null ? "Destek bilgisi kopyala" : result ? "Kopyalandı" : "Kopyalanamadı"}
    </Button>
  );
}
