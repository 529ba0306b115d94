import { useEffect, useState, type RefObject } from "react";
import { listen } from "../bridge/ipc";
import { pathsFromUriList, uniqueDroppedPaths } from "./paths";

// Files dragged over the window: the page receives the drag itself. A browser hands over the
// dropped files' paths as file URIs; the program's window hands them over through its own
// "ryn://drag-drop" event (its web view gives the page no local path), with the drop's place in
// device pixels. Only a drop on the panel counts; its files wait in `pending` until the user says
// to send them. `drag` says whether files are dragged over the panel or elsewhere in the window.
export function useFileDrop(panelRef: RefObject<HTMLElement>) {
  const [pending, setPending] = useState<string[]>([]);
  const [drag, setDrag] = useState<null | "over" | "elsewhere">(null);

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
  }, [panelRef]);

  return { pending, setPending, drag };
}
