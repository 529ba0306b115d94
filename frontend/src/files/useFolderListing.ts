import { useCallback, useEffect, useRef, useState } from "react";
import { commands, IpcError } from "../bridge/ipc";
import { readListing, type Listing } from "./listing";
import { folderSegments, normalizeFolderPath, parentFolderPath } from "./paths";
import { transferStore } from "./transfers";

const SLOW_MS = 4000;
const TIMEOUT_TEXT =
  "Karşı bilgisayardan yanıt gelmedi. Dosya paylaşımı kapalı olabilir: karşı taraftaki kişinin Ayarlar'dan dosya paylaşımını açması gerekir.";

function errorText(e: unknown): string {
  if (e instanceof IpcError) {
    if (e.kind === "timeout") return TIMEOUT_TEXT;
    return e.message.trim() || "Klasör açılamadı.";
  }
  return "Klasör açılamadı.";
}

export const cssName = (s: string) => (typeof CSS !== "undefined" && CSS.escape ? CSS.escape(s) : s.replace(/["\\]/g, "\\$&"));

export interface ListError {
  path: string;
  message: string;
}

// The host's folder the panel shows. Only the last asked listing's answer counts; a slow answer
// says so after a while. The selection stays on the same entry, or goes to the folder just left,
// and the list keeps the keyboard when it had it. A folder that cannot be opened leaves the shown
// one in place under a banner; with none shown it is the panel's failure. Opening the panel opens
// the transfer store and lists the root.
export function useFolderListing() {
  const [listing, setListing] = useState<Listing | null>(null);
  const [busy, setBusy] = useState(false);
  const [slow, setSlow] = useState(false);
  const [failure, setFailure] = useState<ListError | null>(null);
  const [banner, setBanner] = useState<ListError | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [storeFailed, setStoreFailed] = useState(false);
  const seq = useRef(0);
  const slowTimer = useRef<number | undefined>(undefined);
  const listRef = useRef<HTMLUListElement>(null);
  const current = useRef<{ listing: Listing | null; selected: string | null }>({ listing: null, selected: null });
  current.current = { listing, selected };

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
      // The counter's value at the end, not a copy from the start: a listing still on its way
      // must find it moved on whatever was asked since.
      // eslint-disable-next-line react-hooks/exhaustive-deps
      seq.current++;
      window.clearTimeout(slowTimer.current);
    };
  }, [list]);

  return { listing, busy, slow, failure, banner, setBanner, selected, setSelected, storeFailed, listRef, list };
}
