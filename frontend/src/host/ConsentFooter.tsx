import type { MutableRefObject } from "react";
import { Button } from "../components";

export interface ConsentFooterProps {
  blockAsk: boolean;
  setBlockAsk: (ask: boolean) => void;
  onBlock: () => void;
  remaining: number;
  onRefuse: () => void;
  onApprove: () => void;
  // Approving waits a moment after the dialog shows, so that a click meant for something else
  // does not approve.
  armed: boolean;
  // Set when an armed primary press began on the approve button: only its own click approves.
  pressArmed: MutableRefObject<boolean>;
}

// The consent dialog's answers: refuse, block the device (asked again first), or approve by a
// real pointer click (never by a key: the keyboard has its own way with a number to type).
export function ConsentFooter(p: ConsentFooterProps) {
  const { armed, pressArmed } = p;
  return p.blockAsk ? (
    <div className="consent-block-ask">
      <span>Bu cihaz bir daha istek gönderemesin mi?</span>
      <Button onClick={() => p.setBlockAsk(false)}>Vazgeç</Button>
      <Button variant="danger" onClick={p.onBlock}>
        Engelle
      </Button>
    </div>
  ) : (
    <div className="consent-footer">
      <span className="consent-countdown">
        {p.remaining} sn sonra reddedilir
      </span>
      <Button size="sm" variant="ghost" onClick={() => p.setBlockAsk(true)}>
        Bu cihazı engelle
      </Button>
      <Button data-consent-refuse onClick={p.onRefuse}>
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
          p.onApprove();
        }}
      >
        Onayla
      </Button>
    </div>
  );
}
