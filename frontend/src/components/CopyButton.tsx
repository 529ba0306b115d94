import { useEffect, useRef, useState } from "react";
import { Button, type ButtonSize } from "./Button";
import { Icon } from "./Icon";

export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

export function CopyButton({ text, label = "Kopyala", size = "sm" }: { text: string; label?: string; size?: ButtonSize }) {
  const [result, setResult] = useState<null | boolean>(null);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const onClick = async () => {
    const ok = await copyText(text);
    setResult(ok);
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => setResult(null), 1800);
  };
  return (
    <Button size={size} variant="ghost" icon={<Icon name={result ? "check" : "copy"} />} onClick={onClick}>
      {result === null ? label : result ? "Kopyalandı" : "Kopyalanamadı"}
    </Button>
  );
}
