import { Button, StatusDot } from "../components";
import type { footerStatus } from "./form";

// The settings page's footer: what saving would do (or why it cannot), undo and save.
export function SettingsFooter(p: {
  status: ReturnType<typeof footerStatus>;
  dirty: boolean;
  saving: boolean;
  canSave: boolean;
  onRevert: () => void;
  onSave: () => void;
}) {
  const { status } = p;
  return (
    <div className="settings-footer">
      <div
        className={`settings-status settings-status-${status.tone}`}
        aria-live="polite"
        role={status.tone === "error" ? "alert" : undefined}
      >
        {status.tone === "pending" ? <StatusDot tone="warn" /> : null}
        <span>{status.text}</span>
      </div>
      <Button disabled={!p.dirty || p.saving} onClick={p.onRevert}>
        Değişiklikleri geri al
      </Button>
      <Button variant="primary" disabled={!p.canSave} onClick={p.onSave}>
        {p.saving ? "Kaydediliyor…" : "Kaydet"}
      </Button>
    </div>
  );
}
