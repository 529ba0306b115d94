import { useCallback, useEffect, useRef, useState, useSyncExternalStore, type KeyboardEvent } from "react";
import { commands, invokeRaw, IpcError, listen } from "../bridge/ipc";
import { Alert, Button, Icon, IconButton, Spinner, TextField } from "../components";
import { formatCount, entryTexts, formatSize, isProgramFile, readListing, truncatedText, cleanFileName, type FileEntry, type Listing } from "./listing";
import {
  ROOT_LABEL,
  MANUAL_PATH_PLACEHOLDER,
  checkManualPath,
  folderName,
  folderSegments,
  joinFolderPath,
  localFileName,
  normalizeFolderPath,
  parentFolderPath,
  pathsFromUriList,
  uniqueDroppedPaths,
} from "./paths";
import { isFinished, statusLine, type TransferRow } from "./transferRows";
import { transferStore } from "./transfers";
import "./files.css";

const SLOW_MS = 4000;
const TIMEOUT_TEXT =
  "Karşı bilgisayardan yanıt gelmedi. Dosya paylaşımı kapalı olabilir: karşı taraftaki kişinin Ayarlar'dan dosya paylaşımını açması gerekir.";

// Once the system's file picker has been refused with a plain text, this page
// never asks for it again and goes straight to the typed-path form.
let pickerUnavailable = false;

function errorText(e: unknown): string {
  if (e instanceof IpcError) {
    if (e.kind === "timeout") return TIMEOUT_TEXT;
    return e.message.trim() || "Klasör açılamadı.";
  }
  return "Klasör açılamadı.";
}

const cssName = (s: string) => (typeof CSS !== "undefined" && CSS.escape ? CSS.escape(s) : s.replace(/["\\]/g, "\\$&"));

const messageOf = (e: unknown) => (e instanceof Error ? e.message : typeof e === "string" ? e : "");

interface ListError {
  path: string;
  message: string;
}

export function FilePanel({ onClose }: { onClose: () => void }) {
  const [listing, setListing] = useState<Listing | null>(null);
  const [busy, setBusy] = useState(false);
  const [slow, setSlow] = useState(false);
  const [failure, setFailure] = useState<ListError | null>(null);
  const [banner, setBanner] = useState<ListError | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [storeFailed, setStoreFailed] = useState(false);
  const [manualOpen, setManualOpen] = useState(false);
  const [manualText, setManualText] = useState("");
  const [manualError, setManualError] = useState<string | null>(null);
  const [picking, setPicking] = useState(false);
  const [pending, setPending] = useState<string[]>([]);
  const [drag, setDrag] = useState<null | "over" | "elsewhere">(null);
  const seq = useRef(0);
  const slowTimer = useRef<number | undefined>(undefined);
  const listRef = useRef<HTMLUListElement>(null);
  const panelRef = useRef<HTMLElement>(null);
  const current = useRef<{ listing: Listing | null; selected: string | null }>({ listing: null, selected: null });
  current.current = { listing, selected };
  const rows = useSyncExternalStore(transferStore.subscribe, transferStore.getSnapshot);

  const list = useCallback((path: string) => {
    const mine = ++seq.current;
    const prev = current.current;
    const hadFocus = !!listRef.current && listRef.current.contains(document.activeElement);
    setBusy(true);
    setSlow(false);
    window.clearTimeout(slowTimer.current);
    slowTimer.current = window.setTimeout(() => {
      if (mine === seq.current) setSlow(true);
    }, SLOW_MS);
    commands.ftList(path).then(
      (answer) => {
        if (mine !== seq.current) return;
        window.clearTimeout(slowTimer.current);
        const l = readListing(answer, path, normalizeFolderPath);
        let sel: string | null = null;
        const old = prev.listing;
        if (old && old.path === l.path && prev.selected && l.entries.some((e) => e.name === prev.selected)) sel = prev.selected;
        else if (old && old.path !== "" && parentFolderPath(old.path) === l.path) {
          const left = folderSegments(old.path).pop()!;
          if (l.entries.some((e) => e.name === left)) sel = left;
        }
        setListing(l);
        setSelected(sel);
        setFailure(null);
        setBanner(null);
        setBusy(false);
        setSlow(false);
        if (hadFocus) {
          window.setTimeout(() => {
            const el = listRef.current;
            if (!el) return;
            const target =
              (sel !== null && el.querySelector<HTMLElement>(`[data-name="${cssName(sel)}"]`)) ||
              el.querySelector<HTMLElement>("[data-name]") ||
              el;
            target.focus();
          }, 0);
        }
      },
      (e: unknown) => {
        if (mine !== seq.current) return;
        window.clearTimeout(slowTimer.current);
        const err = { path, message: errorText(e) };
        const shown = current.current.listing;
        if (shown && shown.path !== normalizeFolderPath(path)) setBanner(err);
        else {
          setListing(null);
          setFailure(err);
        }
        setBusy(false);
        setSlow(false);
      },
    );
  }, []);

  useEffect(() => {
    let alive = true;
    transferStore.open().then((ok) => alive && setStoreFailed(!ok));
    list("");
    return () => {
      alive = false;
      seq.current++;
      window.clearTimeout(slowTimer.current);
    };
  }, [list]);

  // Files dragged over the window: the page receives the drag itself. A
  // browser hands over the dropped files' paths as file URIs; the program's
  // window hands them over through its own "ryn://drag-drop" event (its web
  // view gives the page no local path), with the drop's place in device pixels.
  useEffect(() => {
    const inPanel = (x: number, y: number) => {
      const r = panelRef.current?.getBoundingClientRect();
      return !!r && x >= r.left && x < r.right && y >= r.top && y < r.bottom;
    };
    const overPanel = (e: DragEvent) => inPanel(e.clientX, e.clientY);
    let alive = true;
    let unlisten: (() => void) | null = null;
    listen("ryn://drag-drop", (d) => {
      if (!d || !Array.isArray(d.paths)) return;
      const ratio = window.devicePixelRatio || 1;
      if (typeof d.x !== "number" || typeof d.y !== "number" || !inPanel(d.x / ratio, d.y / ratio)) return;
      const paths = d.paths.filter((p): p is string => typeof p === "string");
      if (paths.length > 0) setPending((p) => uniqueDroppedPaths(paths, p));
    }).then(
      (u) => (alive ? (unlisten = u) : u()),
      () => {},
    );
    const carriesFiles = (e: DragEvent) => {
      const types = e.dataTransfer ? Array.from(e.dataTransfer.types) : [];
      return types.includes("Files") || types.includes("text/uri-list");
    };
    let depth = 0;
    const onEnter = (e: DragEvent) => {
      if (!carriesFiles(e)) return;
      depth++;
      setDrag(overPanel(e) ? "over" : "elsewhere");
    };
    const onOver = (e: DragEvent) => {
      if (!carriesFiles(e)) return;
      e.preventDefault();
      const over = overPanel(e);
      if (e.dataTransfer) e.dataTransfer.dropEffect = over ? "copy" : "none";
      setDrag(over ? "over" : "elsewhere");
    };
    const onLeave = (e: DragEvent) => {
      if (!carriesFiles(e)) return;
      depth = Math.max(0, depth - 1);
      if (depth === 0 || e.relatedTarget === null) setDrag(null);
    };
    const onDrop = (e: DragEvent) => {
      if (!carriesFiles(e)) return;
      e.preventDefault();
      depth = 0;
      setDrag(null);
      if (!overPanel(e)) return;
      const paths = pathsFromUriList(e.dataTransfer?.getData("text/uri-list") ?? "");
      if (paths.length > 0) setPending((p) => uniqueDroppedPaths(paths, p));
    };
    window.addEventListener("dragenter", onEnter);
    window.addEventListener("dragover", onOver);
    window.addEventListener("dragleave", onLeave);
    window.addEventListener("drop", onDrop);
    return () => {
      alive = false;
      unlisten?.();
      window.removeEventListener("dragenter", onEnter);
      window.removeEventListener("dragover", onOver);
      window.removeEventListener("dragleave", onLeave);
      window.removeEventListener("drop", onDrop);
    };
  }, []);

  const path = listing?.path ?? failure?.path ?? "";
  const entries = listing?.entries ?? [];

  const download = (e: FileEntry) => {
    commands.ftDownload(joinFolderPath(listing?.path ?? "", e.name)).then(
      (id) => transferStore.started(false, id, e.name),
      (err: unknown) => transferStore.startFailed(false, e.name, messageOf(err)),
    );
  };

  const openEntry = (e: FileEntry) => {
    if (e.is_dir) list(joinFolderPath(listing?.path ?? "", e.name));
    else download(e);
  };

  const send = (localPath: string) => {
    commands.ftUpload(localPath).then(
      (id) => transferStore.started(true, id, localFileName(localPath)),
      (err: unknown) => transferStore.startFailed(true, localFileName(localPath), messageOf(err)),
    );
  };

  const onSendClick = async () => {
    if (manualOpen) {
      setManualOpen(false);
      return;
    }
    if (pickerUnavailable) {
      setManualOpen(true);
      return;
    }
    if (picking) return;
    setPicking(true);
    try {
      const paths = await invokeRaw("ft_pick_files");
      if (Array.isArray(paths)) for (const p of paths) if (typeof p === "string" && p !== "") send(p);
    } catch (e) {
      if (typeof e === "string") pickerUnavailable = true;
      setManualOpen(true);
    } finally {
      setPicking(false);
    }
  };

  const submitManual = () => {
    const r = checkManualPath(manualText);
    if (!r.ok) {
      setManualError(r.message);
      return;
    }
    setManualError(null);
    setManualText("");
    send(r.path);
  };

  const selectIndex = (i: number) => {
    if (entries.length === 0) return;
    const idx = Math.max(0, Math.min(entries.length - 1, i));
    const name = entries[idx].name;
    setSelected(name);
    listRef.current?.querySelector<HTMLElement>(`[data-name="${cssName(name)}"]`)?.focus();
  };

  const onListKey = (e: KeyboardEvent<HTMLUListElement>) => {
    if (e.ctrlKey || e.altKey || e.metaKey) return;
    const target = e.target as HTMLElement;
    if (target !== e.currentTarget && !target.hasAttribute("data-name")) return;
    const idx = selected === null ? -1 : entries.findIndex((x) => x.name === selected);
    switch (e.key) {
      case "ArrowDown":
        selectIndex(idx < 0 ? 0 : idx + 1);
        break;
      case "ArrowUp":
        selectIndex(idx < 0 ? 0 : idx - 1);
        break;
      case "PageDown":
        selectIndex(idx < 0 ? 0 : idx + 10);
        break;
      case "PageUp":
        selectIndex(idx < 0 ? 0 : idx - 10);
        break;
      case "Home":
        selectIndex(0);
        break;
      case "End":
        selectIndex(entries.length - 1);
        break;
      case "Enter":
        if (!e.repeat && idx >= 0) openEntry(entries[idx]);
        break;
      case "Backspace":
        if (listing && listing.path !== "") list(parentFolderPath(listing.path));
        break;
      case " ":
        break;
      default:
        return;
    }
    e.preventDefault();
  };

  const segs = folderSegments(path);
  const tabbable = selected !== null && entries.some((x) => x.name === selected) ? selected : entries[0]?.name ?? null;
  const active = rows.rows.filter((r) => !isFinished(r)).length;
  const finished = rows.rows.length - active;

  return (
    <aside ref={panelRef} className="file-panel" aria-label="Dosya yöneticisi">
      <div className="file-head">
        <h2>Dosyalar</h2>
        <IconButton label="Dosya panelini kapat" size="sm" onClick={onClose}>
          <Icon name="close" />
        </IconButton>
      </div>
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
      {manualOpen ? (
        <form
          className="file-manual"
          onSubmit={(e) => {
            e.preventDefault();
            submitManual();
          }}
        >
          <label htmlFor="gonderilecek-yol">Gönderilecek dosyanın tam yolu</label>
          <div className="file-manual-row">
            <TextField
              id="gonderilecek-yol"
              className="mono"
              placeholder={MANUAL_PATH_PLACEHOLDER}
              spellCheck={false}
              value={manualText}
              aria-invalid={manualError ? true : undefined}
              onChange={(e) => {
                setManualText(e.target.value);
                setManualError(null);
              }}
            />
            <Button type="submit" variant="primary" size="sm">
              Gönder
            </Button>
          </div>
          {manualError ? <p className="field-error">{manualError}</p> : null}
          <p className="field-hint">
            Dosya yöneticisinde dosyayı seçip kopyalayın (Ctrl+C) ve buraya yapıştırın. Dosyayı bu panele sürükleyip bırakmak da olur.
          </p>
        </form>
      ) : null}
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
            {pending.slice(0, 4).map((p) => (
              <li key={p}>{cleanFileName(localFileName(p))}</li>
            ))}
            {pending.length > 4 ? <li>{`ve ${pending.length - 4} dosya daha`}</li> : null}
          </ul>
          <div className="file-pending-actions">
            <Button
              variant="primary"
              size="sm"
              onClick={() => {
                for (const p of pending) send(p);
                setPending([]);
              }}
            >
              Gönder
            </Button>
            <Button size="sm" onClick={() => setPending([])}>
              Vazgeç
            </Button>
          </div>
        </div>
      ) : null}
      {banner ? (
        <Alert
          tone="warn"
          onClose={() => setBanner(null)}
          actions={
            <Button size="sm" onClick={() => list(banner.path)}>
              Yeniden dene
            </Button>
          }
        >
          {`“${cleanFileName(folderName(banner.path))}” açılamadı. ${banner.message}`}
        </Alert>
      ) : null}
      <div className="file-list-area" aria-busy={busy || undefined}>
        {listing ? (
          entries.length === 0 ? (
            <p className="file-empty">Bu klasör boş.</p>
          ) : (
            <ul
              ref={listRef}
              className="file-list"
              role="listbox"
              aria-label={`${cleanFileName(folderName(listing.path))} içindekiler`}
              tabIndex={entries.length === 0 ? 0 : -1}
              onKeyDown={onListKey}
            >
              {entries.map((e) => {
                const t = entryTexts(e);
                const sel = e.name === selected;
                return (
                  <li
                    key={e.name}
                    data-name={e.name}
                    role="option"
                    aria-selected={sel}
                    aria-label={t.ariaLabel}
                    tabIndex={e.name === tabbable ? 0 : -1}
                    title={t.tooltip}
                    className={`file-row${sel ? " file-row-selected" : ""}`}
                    onClick={() => setSelected(e.name)}
                    onFocus={() => setSelected(e.name)}
                    onDoubleClick={() => openEntry(e)}
                  >
                    <Icon name={e.is_dir ? "folder" : "file"} />
                    <div className="file-row-text">
                      <div className="file-row-name">{t.name}</div>
                      <div className="file-row-detail">{t.detail}</div>
                    </div>
                    <Button
                      size="sm"
                      variant="ghost"
                      tabIndex={-1}
                      aria-label={t.buttonAriaLabel}
                      onClick={(ev) => {
                        ev.stopPropagation();
                        openEntry(e);
                      }}
                    >
                      {t.buttonLabel}
                    </Button>
                  </li>
                );
              })}
            </ul>
          )
        ) : failure ? (
          <div className="file-failure">
            <strong>Klasör açılamadı</strong>
            <p>{failure.message}</p>
            <div className="file-failure-actions">
              <Button size="sm" onClick={() => list(failure.path)}>
                Yeniden dene
              </Button>
              {normalizeFolderPath(failure.path) !== "" ? (
                <Button size="sm" onClick={() => list("")}>
                  {`${ROOT_LABEL}e dön`}
                </Button>
              ) : null}
            </div>
          </div>
        ) : null}
        {busy && !listing ? (
          <div className="file-busy" role="status">
            <Spinner />
            <span>Klasör açılıyor…</span>
            {slow ? <p className="file-slow">Yanıt gecikiyor. Karşı bilgisayarda dosya paylaşımı kapalı olabilir.</p> : null}
          </div>
        ) : null}
        {listing?.truncated ? <p className="file-truncated">{truncatedText(listing.entries.length)}</p> : null}
      </div>
      {/* The transfer area is always there at its own height, so rows appearing in it never
          shrink the folder list above and move a row from under the pointer. */}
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
        {rows.rows.length === 0 && !storeFailed ? <p className="file-transfers-none">İndirdiğiniz ve gönderdiğiniz dosyalar burada görünür.</p> : null}
        <ul className="transfer-list">
          {rows.rows.map((r) => (
            <TransferItem key={r.key} row={r} />
          ))}
        </ul>
      </section>
      <footer className="file-foot">
        <p>
          Klasörü açmak ya da dosyayı indirmek için çift tıklayın (klavyede ok tuşları ve Enter). İndirdikleriniz bu bilgisayarın İndirilenler
          klasörüne kaydedilir.
        </p>
        <p>
          Dosya göndermek için dosyayı bu panele sürükleyin ya da “Dosya gönder”e basın. Gönderdikleriniz karşı bilgisayarda, paylaşım klasörünün
          içindeki “Gelen Dosyalar” klasörüne kaydedilir (genellikle İndirilenler › Molvenia Paylaşım).
        </p>
      </footer>
    </aside>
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
