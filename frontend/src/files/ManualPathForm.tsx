import { Button, TextField } from "../components";
import { MANUAL_PATH_PLACEHOLDER } from "./paths";

// The typed-path form, where the system's file picker is missing or refused.
export function ManualPathForm(p: { text: string; error: string | null; onEdit: (text: string) => void; onSubmit: () => void }) {
  return (
    <form
      className="file-manual"
      onSubmit={(e) => {
        e.preventDefault();
        p.onSubmit();
      }}
    >
      <label htmlFor="gonderilecek-yol">Gönderilecek dosyanın tam yolu</label>
      <div className="file-manual-row">
        <TextField
          id="gonderilecek-yol"
          className="mono"
          placeholder={MANUAL_PATH_PLACEHOLDER}
          spellCheck={false}
          value={p.text}
          aria-invalid={p.error ? true : undefined}
          onChange={(e) => p.onEdit(e.target.value)}
        />
        <Button type="submit" variant="primary" size="sm">
          Gönder
        </Button>
      </div>
      {p.error ? <p className="field-error">{p.error}</p> : null}
      <p className="field-hint">
        Dosya yöneticisinde dosyayı seçip kopyalayın (Ctrl+C) ve buraya yapıştırın. Dosyayı bu panele sürükleyip bırakmak da olur.
      </p>
    </form>
  );
}
