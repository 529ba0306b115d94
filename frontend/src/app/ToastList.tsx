import { Icon } from "../components";
import type { Toast } from "../frame/toasts";

export function ToastList({ toasts, raised }: { toasts: Toast[]; raised: boolean }) {
  return (
    <div className={`toasts${raised ? " toasts-raised" : ""}`} aria-live="polite" role="status">
      {toasts.map((t) => (
        <div key={t.id} className={`toast tone-${t.tone}`}>
          <Icon name={t.tone === "ok" ? "check" : t.tone === "info" ? "info" : "alert"} />
          <span className="toast-text">{t.text}</span>
        </div>
      ))}
    </div>
  );
}
