import type { RefObject } from "react";
import { Alert, Button, TextField } from "../components";

export interface KeyboardApprovalProps {
  field: RefObject<HTMLInputElement>;
  number: string;
  typed: string;
  setTyped: (typed: string) => void;
  wrong: boolean;
  // Enter pressed in the field (not held down).
  onEnter: () => void;
  onCancel: () => void;
}

// Approving without a mouse: the number shown is typed and Enter pressed.
export function KeyboardApproval(p: KeyboardApprovalProps) {
  return (
    <div className="consent-keyboard">
      <div>
        Onaylamak için şu sayıyı yazıp Enter’a basın: <strong className="mono">{p.number}</strong>
      </div>
      <TextField
        ref={p.field}
        inputMode="numeric"
        maxLength={8}
        value={p.typed}
        aria-label="Onay sayısı"
        onChange={(e) => p.setTyped(e.target.value)}
        onKeyDown={(e) => {
          if (e.key !== "Enter" || e.repeat) return;
          e.preventDefault();
          p.onEnter();
        }}
      />
      {p.wrong ? (
        <Alert tone="err">Sayı tutmadı. Yeni sayıyı yazıp Enter’a basın.</Alert>
      ) : (
        <div className="field-hint">Sayıyı doğru yazarsanız bağlantı onaylanır.</div>
      )}
      <Button size="sm" onClick={p.onCancel}>
        Vazgeç
      </Button>
    </div>
  );
}
