import { useEffect, useMemo, useRef, useState } from "react";
import { useFrame } from "../frame/FrameContext";
import { Alert, Button, SectionHeading, Spinner, TextField } from "../components";
import { Icon } from "../components/Icon";
import { formatDeviceId, formatDuration } from "../text/format";
import { AccessCodeDialog } from "./AccessCodeDialog";
import { IdentityDialog } from "./IdentityDialog";
import { canConnect, GENERAL_HINT, parseTarget } from "./target";
import type { ConnectFailure, ConnectPhase } from "../frame/connectFlow";
import { caretResting } from "../frame/restingCaret";
import { messageWithWait, msUntilWaitChanges } from "./lockoutWait";
import type { ConnectProgress } from "../bridge/types";

const STEP_TEXTS: Record<string, string> = {
  resolving: "Bilgisayar adı aranıyor…",
  connecting: "Bağlanılıyor…",
  trying_known_address: "Son bilinen adres deneniyor…",
  contacting_server: "Sunucu aranıyor…",
  looking_up: "Bilgisayar aranıyor…",
  trying_local: "Aynı ağ üzerinden deneniyor…",
  trying_direct: "Doğrudan bağlanılıyor…",
  trying_relay: "Aktarma sunucusu deneniyor…",
  reached: "Bilgisayara ulaşıldı…",
  waiting_approval: "Karşı tarafın onayı bekleniyor…",
  retrying_full_host: "Karşı bilgisayar şu anda çok meşgul; birazdan yeniden deneniyor…",
};

export function progressText(phase: ConnectPhase, progress: ConnectProgress | null): string {
  if (phase.kind !== "connecting") return "";
  if (!progress) return "Bağlanılıyor…";
  if (typeof progress.message === "string" && progress.message.trim() !== "") return progress.message;
  return STEP_TEXTS[progress.step] ?? "Bağlanılıyor…";
}

export function ConnectPanel() {
  const { connectFlow: flow, internetState } = useFrame();
  const busy = flow.phase.kind !== "idle";
  // The form gives way to the progress view while connecting; what was typed outlives it, so a
  // failed attempt can be corrected or tried again.
  const typed = useState("");
  return (
    <section className="connect-panel" aria-labelledby="connect-heading">
      <SectionHeading>
        <span id="connect-heading">Başka bilgisayara bağlan</span>
      </SectionHeading>
      {busy ? <BusyView /> : <IdleForm typed={typed} internetAvailable={internetState ? internetState.available : true} />}
      {!busy && flow.failure ? <FailureAlert /> : null}
      {!busy && !flow.failure && flow.closedNotice ? (
        <Alert
          tone="warn"
          title="Bağlantı kapandı"
          onClose={flow.clearClosedNotice}
          actions={
            flow.closedNotice.target ? (
              <Button size="sm" onClick={() => void flow.connect(flow.closedNotice!.target!)}>
                Yeniden bağlan
              </Button>
            ) : undefined
          }
        >
          {flow.closedNotice.message}
        </Alert>
      ) : null}
      <IdentityDialog />
      <AccessCodeDialog />
    </section>
  );
}

function IdleForm({ typed, internetAvailable }: { typed: [string, (text: string) => void]; internetAvailable: boolean }) {
  const { connectFlow: flow } = useFrame();
  const [text, setText] = typed;
  const [touched, setTouched] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  const parsed = useMemo(() => parseTarget(text), [text]);

  useEffect(() => {
    field.current?.focus();
  }, []);

  let hint = GENERAL_HINT;
  let hintError = false;
  if (touched && parsed.kind === "invalid") {
    hint = parsed.hint;
    hintError = true;
  } else if (canConnect(parsed.kind)) {
    hint = parsed.hint;
  }

  // What the field holds now: an Enter that follows the last typed or pasted character at once
  // may come before the page has drawn that character's change.
  const submit = () => {
    setTouched(true);
    const now = field.current ? parseTarget(field.current.value) : parsed;
    if (flow.phase.kind === "idle" && canConnect(now.kind)) void flow.connect(now.value);
  };

  return (
    <form
      className="connect-form"
      onSubmit={(e) => {
        e.preventDefault();
        submit();
      }}
    >
      <label className="field-label" htmlFor="connect-target">
        Karşı tarafın numarası ya da adresi
      </label>
      <div className="connect-row">
        <TextField
          ref={field}
          id="connect-target"
          className="connect-target"
          placeholder="000 000 000"
          spellCheck={false}
          autoComplete="off"
          autoCorrect="off"
          autoCapitalize="off"
          maxLength={260}
          value={text}
          aria-describedby="connect-hint"
          aria-invalid={hintError || undefined}
          onChange={(e) => {
            setText(e.target.value);
            setTouched(false);
          }}
          onBlur={() => {
            // The caret's rest is no leaving: a half-typed address is not judged for a pause.
            if (caretResting()) return;
            if (text.trim() !== "") setTouched(true);
          }}
          onKeyDown={(e) => {
            // Enter connects from the field itself, the main keyboard's and the keypad's alike,
            // without relying on the form's implicit submission alone. An input method's own
            // Enter (ending a composition) is left to it.
            if (e.key !== "Enter" || e.nativeEvent.isComposing || e.repeat) return;
            e.preventDefault();
            submit();
          }}
        />
        <button type="submit" className="btn btn-primary btn-lg" disabled={text.trim() === ""}>
          Bağlan
          <Icon name="arrow" />
        </button>
      </div>
      <div id="connect-hint" className={hintError ? "field-error" : "field-hint"}>
        {hint}
      </div>
      {parsed.kind === "device_id" && !internetAvailable ? (
        <div className="field-warn">
          İnternet üzerinden bağlantı şu an kullanılamıyor; bu numaraya yalnızca daha önce bağlandıysanız ve aynı ağdaysanız ulaşılabilir.
        </div>
      ) : null}
    </form>
  );
}

function BusyView() {
  const { connectFlow: flow } = useFrame();
  const [since] = useState(() => Date.now());
  const [now, setNow] = useState(() => Date.now());
  const cancelButton = useRef<HTMLButtonElement>(null);
  const panel = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const t = window.setInterval(() => setNow(Date.now()), 1000);
    const active = document.activeElement;
    const parentPanel = panel.current?.closest(".connect-panel");
    if (!active || active === document.body || (parentPanel && parentPanel.contains(active))) cancelButton.current?.focus();
    return () => window.clearInterval(t);
  }, []);

  const target = "target" in flow.phase ? flow.phase.target : "";
  return (
    <div className="connect-busy" ref={panel}>
      <div className="connect-status" role="status">
        {target ? `${formatDeviceId(target)} bilgisayarına bağlanılıyor` : "Bağlanılıyor"}
      </div>
      <div className="connect-progress">
        <Spinner />
        <span className="connect-progress-text">{progressText(flow.phase, flow.progress)}</span>
        <span className="connect-elapsed">{formatDuration(now - since)}</span>
      </div>
      <p className="muted">
        {flow.progress?.step === "waiting_approval"
          ? "Karşı taraftaki kişinin ekranına gelen isteği onaylaması gerekiyor."
          : "Bağlantı kurulunca karşı ekran bu pencerede açılır."}
      </p>
      <Button ref={cancelButton} size="sm" onClick={() => void flow.cancel()}>
        İptal
      </Button>
    </div>
  );
}

// The wait a host named before the next try, counted down: the failure's message as it reads now;
// once the wait is over the failure goes (onOver). A timer runs only until the wording changes
// next, and none after the end.
function useWaitLeft(failure: ConnectFailure, onOver: () => void): string {
  const [now, setNow] = useState(() => performance.now());
  const ends = failure.waitEnds;
  const left = ends === null ? null : ends - now;
  useEffect(() => {
    if (left === null) return;
    if (left <= 0) {
      onOver();
      return;
    }
    const t = window.setTimeout(() => setNow(performance.now()), msUntilWaitChanges(left));
    return () => window.clearTimeout(t);
    // onOver is the flow's own stable action.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [left]);
  return left === null ? failure.message : messageWithWait(failure.message, Math.max(0, left) / 1000);
}

function FailureAlert() {
  const { connectFlow: flow } = useFrame();
  const failure = flow.failure!;
  const [open, setOpen] = useState(false);
  useEffect(() => setOpen(false), [failure]);
  const message = useWaitLeft(failure, flow.clearFailure);
  return (
    <Alert
      tone="err"
      title="Bağlantı kurulamadı"
      onClose={flow.clearFailure}
      actions={
        <Button size="sm" onClick={() => void flow.connect(failure.target)}>
          Yeniden dene
        </Button>
      }
    >
      <div>{message}</div>
      {failure.technical ? (
        <>
          <button type="button" className="link-button" aria-expanded={open} onClick={() => setOpen((v) => !v)}>
            Ayrıntılar
          </button>
          {open ? <div className="mono selectable">{failure.technical}</div> : null}
        </>
      ) : null}
    </Alert>
  );
}
