import type { KeyboardEvent, RefObject } from "react";
import { Button, Icon, Spinner } from "../components";
import { cleanFileName, entryTexts, hiddenText, truncatedText, type FileEntry, type Listing } from "./listing";
import { ROOT_LABEL, folderName, normalizeFolderPath } from "./paths";
import type { ListError } from "./useFolderListing";

export interface FolderListProps {
  listing: Listing | null;
  failure: ListError | null;
  busy: boolean;
  slow: boolean;
  selected: string | null;
  listRef: RefObject<HTMLUListElement>;
  list: (path: string) => void;
  onSelect: (name: string) => void;
  onOpen: (entry: FileEntry) => void;
  onListKey: (e: KeyboardEvent<HTMLUListElement>) => void;
}

// The shown folder's entries as a list box (one entry in the tab order), or why the folder could
// not be opened, or that it is being opened.
export function FolderList({ listing, failure, busy, slow, selected, listRef, list, onSelect, onOpen, onListKey }: FolderListProps) {
  const entries = listing?.entries ?? [];
  const tabbable = selected !== null && entries.some((x) => x.name === selected) ? selected : entries[0]?.name ?? null;
  return (
    <div className="file-list-area" aria-busy={busy || undefined}>
      {listing ? (
        entries.length === 0 ? (
          listing.hidden > 0 ? null : <p className="file-empty">Bu klasör boş.</p>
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
                  onClick={() => onSelect(e.name)}
                  onFocus={() => onSelect(e.name)}
                  onDoubleClick={() => onOpen(e)}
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
                      onOpen(e);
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
      {listing && listing.hidden > 0 ? <p className="file-hidden">{hiddenText(listing.hidden)}</p> : null}
    </div>
  );
}
