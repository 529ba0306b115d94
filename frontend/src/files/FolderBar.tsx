import { Button, Icon, IconButton } from "../components";
import { cleanFileName } from "./listing";
import { ROOT_LABEL, folderSegments, parentFolderPath } from "./paths";

// Where the panel is in the host's folders (the root, the folder above if any, the last two
// folders' names) and its tools: up, refresh, send a file.
export function FolderBar({ path, list, onSendClick, picking }: { path: string; list: (path: string) => void; onSendClick: () => void; picking: boolean }) {
  const segs = folderSegments(path);
  return (
    <div className="file-tools">
      <nav className="file-crumbs" aria-label="Bulunulan klasör">
        {segs.length === 0 ? (
          <span className="file-crumb-current">{ROOT_LABEL}</span>
        ) : (
          <>
            <IconButton label={`${ROOT_LABEL}e dön`} size="sm" onClick={() => list("")}>
              <Icon name="home" />
            </IconButton>
            {segs.length > 2 ? (
              <button
                type="button"
                className="file-crumb"
                title={segs.slice(0, -2).map(cleanFileName).join(" › ")}
                aria-label={`${cleanFileName(segs[segs.length - 3])} klasörüne dön`}
                onClick={() => list(segs.slice(0, -2).join("\\"))}
              >
                …
              </button>
            ) : null}
            {segs.slice(-2).map((s, i, shown) => {
              const full = segs.slice(0, segs.length - shown.length + i + 1).join("\\");
              const last = i === shown.length - 1;
              return (
                <span key={full} className="file-crumb-item">
                  <span aria-hidden="true">›</span>
                  {last ? (
                    <span className="file-crumb-current" aria-current="location">
                      {cleanFileName(s)}
                    </span>
                  ) : (
                    <button type="button" className="file-crumb" onClick={() => list(full)}>
                      {cleanFileName(s)}
                    </button>
                  )}
                </span>
              );
            })}
          </>
        )}
      </nav>
      <div className="file-actions">
        {segs.length > 0 ? (
          <IconButton label="Üst klasöre çık" size="sm" onClick={() => list(parentFolderPath(path))}>
            <Icon name="up" />
          </IconButton>
        ) : null}
        <IconButton label="Listeyi yenile" size="sm" onClick={() => list(path)}>
          <Icon name="refresh" />
        </IconButton>
        <Button size="sm" title="Bu bilgisayardan karşı bilgisayara dosya gönder" onClick={onSendClick} disabled={picking}>
          Dosya gönder
        </Button>
      </div>
    </div>
  );
}
