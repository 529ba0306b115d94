import { useEffect, useRef, useState } from "react";
import type { ConsentRequest } from "../bridge/types";
import { Dialog } from "../components";
import { ConsentDetails } from "./ConsentDetails";
import { ConsentFooter } from "./ConsentFooter";
import { KeyboardApproval } from "./KeyboardApproval";
import type { ConsentController } from "./useConsent";

export const ARM_DELAY_MS = 1500;
const DEADLINE_LIMIT = 8;

export function consentTimeLimit(timeoutSecs: unknown): number {
  return typeof timeoutSecs === "number" && Number.isFinite(timeoutSecs) && timeoutSecs > 0 ? Math.min(timeoutSecs, 600) : 60;
}

export function drawApprovalNumber(): string {
  let value: number;
  try {
    const buf = new Uint32Array(1);
    crypto.getRandomValues(buf);
    value = buf[0];
  } catch {
    value = Math.floor(Math.random() * 1_000_000);
  }
  return String(value % 10000).padStart(4, "0");
}

// Deadlines survive the dialog hiding and showing the same request again.
const deadlines = new Map<number, number>();

export function deadlineFor(id: number, limitSecs: number, now: number): number {
  const known = deadlines.get(id);
  if (known !== undefined) return known;
  const at = now + limitSecs * 1000;
  deadlines.set(id, at);
  while (deadlines.size > DEADLINE_LIMIT) deadlines.delete(deadlines.keys().next().value as number);
  return at;
}

export function ConsentDialog({ controller }: { controller: ConsentController }) {
  const request = controller.shown;
  if (!request) return null;
  return <ConsentWindow key={request.request_id} request={request} controller={controller} />;
}

function ConsentWindow({ request, controller }: { request: ConsentRequest; controller: ConsentController }) {
  const limit = consentTimeLimit(request.timeout_secs);
  const [deadline] = useState(() => deadlineFor(request.request_id, limit, Date.now()));
  const [remaining, setRemaining] = useState(() => Math.max(0, Math.ceil((deadline - Date.now()) / 1000)));
  const [armed, setArmed] = useState(false);
  const [blockAsk, setBlockAsk] = useState(false);
  const [keyboard, setKeyboard] = useState(false);
  const [number, setNumber] = useState(() => drawApprovalNumber());
  const [typed, setTyped] = useState("");
  const [wrong, setWrong] = useState(false);
  const pressArmed = useRef(false);
  const timedOut = useRef(false);
  const field = useRef<HTMLInputElement>(null);

  useEffect(() => {
    const t = window.setTimeout(() => setArmed(true), ARM_DELAY_MS);
    return () => window.clearTimeout(t);
  }, []);

  useEffect(() => {
    const tick = () => {
      const left = Math.max(0, Math.ceil((deadline - Date.now()) / 1000));
      setRemaining(left);
      if (left === 0 && !timedOut.current) {
        timedOut.current = true;
        void controller.answer(request, false, "timeout");
      }
    };
    tick();
    const t = window.setInterval(tick, 500);
    return () => window.clearInterval(t);
  }, [deadline, controller, request]);

  useEffect(() => {
    if (keyboard) field.current?.focus();
  }, [keyboard]);

  const refuse = () => void controller.answer(request, false, "user");
  const approve = () => void controller.answer(request, true, "user");

  const share = Math.max(0, Math.min(1, remaining / limit));

  // Enter in the number field: the right number approves once armed; a wrong one is told and
  // another number drawn.
  const onNumberEntered = () => {
    if (!armed) return;
    if (typed.replace(/\s/g, "") === number) {
      approve();
    } else {
      setNumber(drawApprovalNumber());
      setTyped("");
      setWrong(true);
    }
  };

  return (
    <Dialog
      open
      layer="top"
      width={480}
      role="alertdialog"
      title="Bağlantı isteği"
      description="Biri bu bilgisayara uzaktan bağlanmak istiyor. Tanımıyorsanız ya da beklemiyorsanız reddedin."
      closeOnOutside={false}
      onEscape={refuse}
      initialFocus="[data-consent-refuse]"
      className="consent-dialog"
      footer={
        <ConsentFooter
          blockAsk={blockAsk}
          setBlockAsk={setBlockAsk}
          onBlock={() => void controller.block(request)}
          remaining={remaining}
          onRefuse={refuse}
          onApprove={approve}
          armed={armed}
          pressArmed={pressArmed}
        />
      }
    >
      <div className={`consent-bar${remaining <= 10 ? " consent-bar-warn" : ""}`} style={{ transform: `scaleX(${share})` }} />
      <ConsentDetails request={request} />
      {blockAsk ? null : keyboard ? (
        <KeyboardApproval
          field={field}
          number={number}
          typed={typed}
          setTyped={setTyped}
          wrong={wrong}
          onEnter={onNumberEntered}
          onCancel={() => {
            setKeyboard(false);
            setTyped("");
          }}
        />
      ) : (
        <button type="button" className="link-button" onClick={() => setKeyboard(true)}>
          Fare kullanmadan onayla
        </button>
      )}
    </Dialog>
  );
}
