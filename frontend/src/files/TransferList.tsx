import { commands } from "../bridge/ipc";
import { Button, Icon } from "../components";
import { cleanFileName, formatSize, isProgramFile } from "./listing";
import { isFinished, statusLine, type TransferRow } from "./transferRows";
import { transferStore } from "./transfers";

// The panel's transfers, downloads and uploads, each with its progress and a way to
// cancel it or take it off the list.
export function TransferList({ rows, storeFailed }: { rows: readonly TransferRow[]; storeFailed: boolean }) {
  const active = rows.filter((r) => !isFinished(r)).length;
  const finished = rows.length - active;
  return (
    // The transfer area is always there at its own height, so rows appearing in it never
    // shrink the folder list above and move a row from under the pointer.
    <section className="file-transfers" aria-label="Aktarımlar">
      <div className="file-transfers-head">
        <h3>{`Aktarımlar${active > 0 ? ` · ${active} sürüyor` : ""}`}</h3>
        {finished > 0 ? (
          <Button size="sm" variant="ghost" onClick={() => transferStore.clearFinished()}>
            Bitenleri temizle
          </Button>
        ) : null}
      </div>
      {storeFailed ? <p className="field-error">Aktarımların durumu şu an gösterilemiyor. Paneli kapatıp yeniden açın.</p> : null}
      {rows.length === 0 && !storeFailed ? <p className="file-transfers-none">İndirdiğiniz ve gönderdiğiniz dosyalar burada görünür.</p> : null}
      <ul className="transfer-list">
        {rows.map((r) => (
          <TransferItem key={r.key} row={r} />
        ))}
      </ul>
    </section>
  );
}

function TransferItem({ row }: { row: TransferRow }) {
  const name = cleanFileName(row.name);
  const activeRow = row.status === "active";
  const pct = activeRow && row.bytes > 0 && row.total > 0 ? Math.min(100, Math.floor((row.bytes * 100) / row.total)) : null;
  const programWarning = !row.up && isProgramFile(row.name) && row.status !== "failed" && row.status !== "cancelled";
  return (
    <li className={`transfer-row transfer-${row.status}`} data-key={row.key}>
      <Icon name={row.up ? "upload" : "download"} />
      <span className="visually-hidden">{row.up ? "Karşıya gönderme" : "İndirme"}</span>
      <div className="transfer-text">
        <div className="transfer-name">{name}</div>
        <div className="transfer-status">{statusLine(row, formatSize)}</div>
        {programWarning ? <div className="transfer-warn">Program dosyası: yalnızca güveniyorsanız açın.</div> : null}
        {activeRow ? (
          <div
            className={`progress${pct === null ? " progress-indeterminate" : ""}`}
            role="progressbar"
            aria-label={`${name} ilerlemesi`}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={pct ?? undefined}
          >
            <div className="progress-fill" style={pct === null ? undefined : { width: `${pct}%` }} />
          </div>
        ) : null}
      </div>
      {activeRow && !row.cancelRequested ? (
        <Button
          size="sm"
          aria-label={`${name} aktarımını iptal et`}
          disabled={row.id === null}
          onClick={() => {
            if (row.id === null) return;
            transferStore.markCancel(row.key);
            commands.ftCancel(row.id).catch(() => {});
          }}
        >
          İptal
        </Button>
      ) : (
        <Button size="sm" variant="ghost" onClick={() => transferStore.dismiss(row.key)}>
          Listeden kaldır
        </Button>
      )}
    </li>
  );
}
