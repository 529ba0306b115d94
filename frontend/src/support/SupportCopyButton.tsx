import { useEffect, useRef, useState } from "react";
import { commands } from "../bridge/ipc";
import { Button, Icon, copyText } from "../components";
import { buildSupportText, fromRecorder, type RecorderView, type SupportInfoView } from "./supportText";

// "Destek bilgisi kopyala": reads the computer's facts, takes the session
// recorder's snapshot and copies the redacted text.
export function SupportCopyButton({ snapshot }: { snapshot: () => RecorderView }) {
  const [result, setResult] = useState<null | boolean>(null);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);

  const copy = async () => {
    let info: SupportInfoView | null = null;
    try {
      info = (await commands.supportInfo()) as unknown as SupportInfoView;
    } catch {
      info = null;
    }
    const ok = await copyText(buildSupportText(info, fromRecorder(snapshot()), new Date()));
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
