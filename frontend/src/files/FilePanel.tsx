import { useRef, useSyncExternalStore, type KeyboardEvent } from "react";
import { commands } from "../bridge/ipc";
import { Alert, Button, Icon, IconButton } from "../components";
import { DroppedFiles } from "./DroppedFiles";
import { FolderBar } from "./FolderBar";
import { FolderList } from "./FolderList";
import { cleanFileName, type FileEntry } from "./listing";
import { listKeyAction } from "./listKeys";
import { ManualPathForm } from "./ManualPathForm";
import { folderName, joinFolderPath, parentFolderPath } from "./paths";
import { TransferList } from "./TransferList";
import { transferStore } from "./transfers";
import { useFileDrop } from "./useFileDrop";
import { messageOf, useFileSending } from "./useFileSending";
import { cssName, useFolderListing } from "./useFolderListing";
import "./files.css";

// The file panel beside the remote picture: the host's folders (useFolderListing, FolderBar,
// FolderList), sending this computer's files (useFileSending, ManualPathForm, useFileDrop,
// DroppedFiles) and the transfers (TransferList).
export function FilePanel({ onClose }: { onClose: () => void }) {
  const panelRef = useRef<HTMLElement>(null);
  const rows = useSyncExternalStore(transferStore.subscribe, transferStore.getSnapshot);
  const folder = useFolderListing();
  const { listing, failure, banner, selected, setSelected, listRef, list } = folder;
  const { pending, setPending, drag } = useFileDrop(panelRef);
  const sending = useFileSending();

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
    const action = listKeyAction(e.key, idx, entries.length);
    if (action === null) return;
    if (action === "open") {
      if (!e.repeat && idx >= 0) openEntry(entries[idx]);
    } else if (action === "up") {
      if (listing && listing.path !== "") list(parentFolderPath(listing.path));
    } else if (action !== "stay") {
      selectIndex(action.select);
    }
    e.preventDefault();
  };

  return (
    <aside ref={panelRef} className="file-panel" aria-label="Dosya yöneticisi">
      <div className="file-head">
        <h2>Dosyalar</h2>
        <IconButton label="Dosya panelini kapat" size="sm" onClick={onClose}>
          <Icon name="close" />
        </IconButton>
      </div>
      <FolderBar path={path} list={list} onSendClick={sending.onSendClick} picking={sending.picking} />
      {sending.manualOpen ? (
        <ManualPathForm text={sending.manualText} error={sending.manualError} onEdit={sending.editManual} onSubmit={sending.submitManual} />
      ) : null}
      <DroppedFiles
        drag={drag}
        pending={pending}
        onSend={() => {
          for (const p of pending) sending.send(p);
          setPending([]);
        }}
        onCancel={() => setPending([])}
      />
      {banner ? (
        <Alert
          tone="warn"
          onClose={() => folder.setBanner(null)}
          actions={
            <Button size="sm" onClick={() => list(banner.path)}>
              Yeniden dene
            </Button>
          }
        >
          {`“${cleanFileName(folderName(banner.path))}” açılamadı. ${banner.message}`}
        </Alert>
      ) : null}
      <FolderList
        listing={listing}
        failure={failure}
        busy={folder.busy}
        slow={folder.slow}
        selected={selected}
        listRef={listRef}
        list={list}
        onSelect={setSelected}
        onOpen={openEntry}
        onListKey={onListKey}
      />
      <TransferList rows={rows.rows} storeFailed={folder.storeFailed} />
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
