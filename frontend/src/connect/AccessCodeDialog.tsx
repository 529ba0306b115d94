import { useRef, useState } from "react";
import { useFrame } from "../frame/FrameContext";
import { Alert, Button, Dialog, IconButton, TextField } from "../components";
import { Icon } from "../components/Icon";
import type { ConnectFlow, ConnectPhase } from "../frame/connectFlow";

export function cleanAccessCode(text: string): string {
  return text.replace(/[^A-Za-z0-9]/g, "").slice(0, 64);
}

export function isAccessCodeComplete(code: string): boolean {
  return /^[0-9]{6}$/.test(code) || /^[A-Za-z0-9]{8,64}$/.test(code);
}

export function AccessCodeDialog() {
  const { connectFlow: flow } = useFrame();
  const phase = flow.phase;
  // Each prompt (a new attempt, or a new failure) is its own instance: its field starts empty and
  // hidden without an effect that clears it after the dialog shows, when keys may already be in.
  const prompts = useRef(new WeakMap<object, number>());
  const count = useRef(0);
  if (phase.kind !== "ask_pin") return null;
  let id = prompts.current.get(phase);
  if (id === undefined) {
    id = ++count.current;
    prompts.current.set(phase, id);
  }
  return <AccessCodePrompt key={id} phase={phase} flow={flow} />;
}

function AccessCodePrompt({ phase, flow }: { phase: Extract<ConnectPhase, { kind: "ask_pin" }>; flow: ConnectFlow }) {
  // The field's own text is the code: every key the page is given stays in it, whatever React
  // renders meanwhile; the state only follows it, for the "Bağlan" button.
  const field = useRef<HTMLInputElement>(null);
  const [code, setCode] = useState("");
  const [visible, setVisible] = useState(false);

  const ready = isAccessCodeComplete(code);
  const submit = () => {
    const typed = cleanAccessCode(field.current?.value ?? code);
    if (isAccessCodeComplete(typed)) void flow.connect(phase.target, typed, phase.accepted);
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
          ref={field}
          type={visible ? "text" : "password"}
          aria-label="Erişim kodu"
          placeholder="Erişim kodu"
          maxLength={64}
          autoComplete="off"
          spellCheck={false}
          autoFocus
          defaultValue=""
          onInput={(e) => {
            const el = e.currentTarget;
            const clean = cleanAccessCode(el.value);
            if (clean !== el.value) el.value = clean;
            setCode(clean);
          }}
        />
        <IconButton label={visible ? "Kodu gizle" : "Kodu göster"} onClick={() => setVisible((v) => !v)}>
          <Icon name="eye" />
        </IconButton>
      </form>
      {phase.failed ? <Alert tone="err">{phase.message || "Kod yanlış. Yeniden deneyin."}</Alert> : null}
    </Dialog>
  );
}
