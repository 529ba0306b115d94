import { Button } from "../components";
import { cleanFileName, formatCount } from "./listing";
import { localFileName } from "./paths";

// Files dragged over the window and dropped on the panel: where to drop them, then the question
// whether to send the dropped files (the first four named).
export function DroppedFiles(p: { drag: null | "over" | "elsewhere"; pending: string[]; onSend: () => void; onCancel: () => void }) {
  const { drag, pending } = p;
  return (
    <>
      {drag ? (
        <div className={`file-drop-hint${drag === "over" ? " file-drop-over" : ""}`} role="status">
          {drag === "over" ? "Bırakın; göndermeden önce size sorulacak" : "Karşı bilgisayara göndermek için dosyayı bu panele bırakın"}
        </div>
      ) : null}
      {pending.length > 0 ? (
        <div className="file-pending" role="group" aria-label="Gönderilecek dosyalar">
          <p>
            {pending.length === 1
              ? "Bu dosya karşı bilgisayara gönderilsin mi?"
              : `${formatCount(pending.length)} dosya karşı bilgisayara gönderilsin mi?`}
          </p>
          <ul>
            {pending.slice(0, 4).map((f) => (
              <li key={f}>{cleanFileName(localFileName(f))}</li>
            ))}
            {pending.length > 4 ? <li>{`ve ${pending.length - 4} dosya daha`}</li> : null}
          </ul>
          <div className="file-pending-actions">
            <Button variant="primary" size="sm" onClick={p.onSend}>
              Gönder
            </Button>
            <Button size="sm" onClick={p.onCancel}>
              Vazgeç
            </Button>
          </div>
        </div>
      ) : null}
    </>
  );
}
