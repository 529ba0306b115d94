import { useEffect, useRef, useState } from "react";
import type { ConsentRequest } from "../bridge/types";
import { Alert, Badge, Button, Dialog, TextField } from "../components";
import { cleanText, formatDeviceId } from "../text/format";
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

  const name = cleanText(request.viewer_name ?? "", 64);
  const share = Math.max(0, Math.min(1, remaining / limit));

  const footer = blockAsk ? (
    <div className="consent-block-ask">
      <span>Bu cihaz bir daha istek gönderemesin mi?</span>
      <Button onClick={() => setBlockAsk(false)}>Vazgeç</Button>
      <Button variant="danger" onClick={() => void controller.block(request)}>
        Engelle
      </Button>
    </div>
  ) : (
    <div className="consent-footer">
      <span className="consent-countdown">
        {remaining} sn sonra reddedilir
      </span>
      <Button size="sm" variant="ghost" onClick={() => setBlockAsk(true)}>
        Bu cihazı engelle
      </Button>
      <Button data-consent-refuse onClick={refuse}>
        Reddet
      </Button>
      <Button
        variant="primary"
        disabled={!armed}
        tabIndex={-1}
        title="Fareyle tıklayın. Fare kullanamıyorsanız yukarıdaki “Fare kullanmadan onayla”yı seçin."
        onKeyDown={(e) => {
          if (e.key === "Enter" || e.key === " ") e.preventDefault();
        }}
        onPointerDown={(e) => {
          const typeOk = !e.pointerType || e.pointerType === "mouse" || e.pointerType === "touch" || e.pointerType === "pen";
          pressArmed.current = armed && e.button === 0 && typeOk;
        }}
        onClick={(e) => {
          const began = pressArmed.current;
          pressArmed.current = false;
          if (!armed || !began || e.detail < 1 || e.button !== 0) return;
          approve();
        }}
      >
        Onayla
      </Button>
    </div>
  );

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
      footer={footer}
    >
      <div className={`consent-bar${remaining <= 10 ? " consent-bar-warn" : ""}`} style={{ transform: `scaleX(${share})` }} />
      <div className="consent-card">
        <div className="consent-name" title={name || undefined}>
          {name || "Ad bildirmedi"}
        </div>
        <div className="consent-device">{request.device_id ? formatDeviceId(request.device_id) : "Numara bilinmiyor"}</div>
        {request.known ? <Badge tone="ok">Daha önce onayladınız</Badge> : <Badge tone="warn">İlk kez bağlanıyor</Badge>}
        <p className="consent-note">Adı karşı taraf yazar; doğrulanmış bilgi değildir.</p>
        <dl className="consent-rows">
          <dt>Nereden</dt>
          <dd>{request.via_relay ? "İnternet aktarıcısı üzerinden" : request.addr}</dd>
          <dt>Parmak izi</dt>
          <dd className="mono">{request.fingerprint_display}</dd>
        </dl>
      </div>
      <div className="consent-allows">
        <div>Onaylarsanız karşı taraf:</div>
        <ul>
          <li>Ekranınızı görür.</li>
          <li>Farenizi ve klavyenizi kullanır.</li>
          {request.file_sharing ? (
            <li>Paylaşım klasörünüzdeki dosyaları alabilir ve o klasöre dosya gönderebilir.</li>
          ) : (
            <li className="dimmed">Dosya paylaşımı kapalı; dosyalarınıza erişemez.</li>
          )}
        </ul>
        <p className="consent-note">
          Parmak izini karşı tarafın size söylediğiyle karşılaştırabilirsiniz. Bağlantıyı istediğiniz an kesebilirsiniz.
        </p>
      </div>
      {blockAsk ? null : keyboard ? (
        <div className="consent-keyboard">
          <div>
            Onaylamak için şu sayıyı yazıp Enter’a basın: <strong className="mono">{number}</strong>
          </div>
          <TextField
            ref={field}
            inputMode="numeric"
            maxLength={8}
            value={typed}
            aria-label="Onay sayısı"
            onChange={(e) => setTyped(e.target.value)}
            onKeyDown={(e) => {
              if (e.key !== "Enter" || e.repeat) return;
              e.preventDefault();
              if (!armed) return;
              if (typed.replace(/\s/g, "") === number) {
                approve();
              } else {
                setNumber(drawApprovalNumber());
                setTyped("");
                setWrong(true);
              }
            }}
          />
          {wrong ? (
            <Alert tone="err">Sayı tutmadı. Yeni sayıyı yazıp Enter’a basın.</Alert>
          ) : (
            <div className="field-hint">Sayıyı doğru yazarsanız bağlantı onaylanır.</div>
          )}
          <Button
            size="sm"
            onClick={() => {
              setKeyboard(false);
              setTyped("");
            }}
          >
            Vazgeç
          </Button>
        </div>
      ) : (
        <button type="button" className="link-button" onClick={() => setKeyboard(true)}>
          Fare kullanmadan onayla
        </button>
      )}
    </Dialog>
  );
}
