import { commands, normalizeError } from "../bridge/ipc";
import type { HostSession } from "../bridge/types";
import { Button, Dialog } from "../components";
import { CLOSE_AGAIN_NOTE, closeQuestionText } from "../frame/closeQuestion";
import type { ToastTone } from "../frame/toasts";

// Asked before leaving the settings page with changes not saved.
export function UnsavedQuestion({ open, onBack, onLeave }: { open: boolean; onBack: () => void; onLeave: () => void }) {
  return (
    <Dialog
      open={open}
      title="Değişiklikler kaydedilmedi"
      description="Ayarlarda yaptığınız değişiklikleri henüz kaydetmediniz. Bu sayfadan ayrılırsanız değişiklikler silinir."
      onClose={onBack}
      footer={
        <>
          <Button onClick={onBack}>Ayarlara dön</Button>
          <Button variant="danger" onClick={onLeave}>
            Kaydetmeden ayrıl
          </Button>
        </>
      }
    />
  );
}

// Asked when the window is to close while something would end with it (the reason, else null:
// not asked); a refused exit is told and the question closed.
export function CloseQuestion({
  reason,
  session,
  onBack,
  notify,
}: {
  reason: string | null;
  session: HostSession | null;
  onBack: () => void;
  notify: (text: string, tone?: ToastTone) => void;
}) {
  return (
    <Dialog
      open={reason !== null}
      title="Uygulama kapatılsın mı?"
      description={closeQuestionText(reason ?? "viewer_session", session)}
      onClose={onBack}
      footer={
        <>
          <Button onClick={onBack}>Vazgeç</Button>
          <Button
            variant="primary"
            onClick={async () => {
              try {
                await commands.appExit();
              } catch (e) {
                onBack();
                notify(normalizeError(e).message || "Uygulama kapatılamadı.", "err");
              }
            }}
          >
            Uygulamayı kapat
          </Button>
        </>
      }
    >
      <p className="muted">{CLOSE_AGAIN_NOTE}</p>
    </Dialog>
  );
}
