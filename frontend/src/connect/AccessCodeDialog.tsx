import { useEffect, useState } from "react";
import { useFrame } from "../app/FrameContext";
import { Alert, Button, Dialog, IconButton, TextField } from "../components";
import { Icon } from "../components/Icon";

export function cleanAccessCode(text: string): string {
  return text.replace(/[^A-Za-z0-9]/g, "").slice(0, 64);
}

export function isAccessCodeComplete(code: string): boolean {
  return /^[0-9]{6}$/.test(code) || /^[A-Za-z0-9]{8,64}$/.test(code);
}

export function AccessCodeDialog() {
  const { connectFlow: flow } = useFrame();
  const phase = flow.phase;
  const [code, setCode] = useState("");
  const [visible, setVisible] = useState(false);
  const open = phase.kind === "ask_pin";
  const failed = phase.kind === "ask_pin" ? phase.failed : false;
  const message = phase.kind === "ask_pin" ? phase.message : "";
  // A new prompt (or a new failure) starts with an empty, hidden field.
  useEffect(() => {
    setCode("");
    setVisible(false);
  }, [open, failed, message, phase]);
  if (phase.kind !== "ask_pin") return null;

  const ready = isAccessCodeComplete(code);
  const submit = () => {
    if (ready) void flow.connect(phase.target, code, phase.accepted);
  };
  const cancel = () => void flow.cancel();

  return (
    <Dialog
      open
      width={440}
      showClose
      closeOnOutside={false}
      onClose={cancel}
      initialFocus="input"
      title="Erişim kodu gerekli"
      description="Karşı bilgisayar bağlantı için erişim kodunu istiyor (6 rakam ya da daha uzun, harf ve rakamdan oluşan bir kod). Kodu karşı taraftaki kişiden öğrenin."
      footer={
        <>
          <Button onClick={cancel}>Vazgeç</Button>
          <Button variant="primary" disabled={!ready} onClick={submit}>
            Bağlan
          </Button>
        </>
      }
    >
      <form
        className="pin-row"
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
      >
        <TextField
          type={visible ? "text" : "password"}
          aria-label="Erişim kodu"
          placeholder="Erişim kodu"
          maxLength={64}
          autoComplete="off"
          spellCheck={false}
          value={code}
          onChange={(e) => setCode(cleanAccessCode(e.target.value))}
        />
        <IconButton label={visible ? "Kodu gizle" : "Kodu göster"} onClick={() => setVisible((v) => !v)}>
          <Icon name="eye" />
        </IconButton>
      </form>
      {failed ? <Alert tone="err">{message || "Kod yanlış. Yeniden deneyin."}</Alert> : null}
    </Dialog>
  );
}
