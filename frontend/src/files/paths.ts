// Paths of the file panel. Folder paths inside the host's shared folder are
// always joined with "\" on the wire, whatever the host's own separator; the
// viewer's own files are absolute POSIX paths.

export const ROOT_LABEL = "Paylaşılan klasör";

export function folderSegments(path: string): string[] {
  return path.split(/[\\/]/).filter((s) => s !== "" && s !== ".");
}

export function normalizeFolderPath(path: string): string {
  return folderSegments(path).join("\\");
}

export function joinFolderPath(folder: string, name: string): string {
  const base = normalizeFolderPath(folder);
  return base === "" ? name : `${base}\\${name}`;
}

export function parentFolderPath(path: string): string {
  const segs = folderSegments(path);
  segs.pop();
  return segs.join("\\");
}

export function folderName(path: string): string {
  const segs = folderSegments(path);
  return segs.length === 0 ? ROOT_LABEL : segs[segs.length - 1];
}

// Last segment of a local (POSIX) path, used as the display name of a file
// about to be sent.
export function localFileName(path: string): string {
  const segs = path.split("/").filter((s) => s !== "");
  return segs.length === 0 ? path : segs[segs.length - 1];
}

export const MANUAL_PATH_HINT =
  "Dosyanın tam yolunu yazın. Örnek: /home/kullanici/Belgeler/rapor.pdf";
export const MANUAL_PATH_PLACEHOLDER = "/home/kullanici/Belgeler/rapor.pdf";

export type ManualPathResult = { ok: true; path: string } | { ok: false; message: string };

// A typed path is accepted only when it is absolute: a relative one would be
// resolved against whatever folder the native side happens to run in.
export function checkManualPath(text: string): ManualPathResult {
  let t = text.trim();
  if (t.length >= 2 && t.startsWith('"') && t.endsWith('"')) t = t.slice(1, -1);
  // A file copied in a file manager pastes as its file URI.
  if (t.startsWith("file:")) t = pathsFromUriList(t)[0] ?? "";
  if (t.length < 2 || !t.startsWith("/") || /^\/+$/.test(t)) {
    return { ok: false, message: MANUAL_PATH_HINT };
  }
  return { ok: true, path: t };
}

// Dropped paths: trimmed, non-empty, each once, in the order given.
export function uniqueDroppedPaths(paths: readonly unknown[], already: readonly string[] = []): string[] {
  const out = [...already];
  for (const p of paths) {
    if (typeof p !== "string") continue;
    const t = p.trim();
    if (t !== "" && !out.includes(t)) out.push(t);
  }
  return out;
}

// Paths of files dragged onto the page: the browser hands them over as a
// "text/uri-list" of file URIs. Only local files count.
export function pathsFromUriList(text: string): string[] {
  const out: string[] = [];
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (line === "" || line.startsWith("#")) continue;
    let url: URL;
    try {
      url = new URL(line);
    } catch {
      continue;
    }
    if (url.protocol !== "file:" || (url.hostname !== "" && url.hostname !== "localhost")) continue;
    try {
      out.push(decodeURIComponent(url.pathname));
    } catch {
      continue;
    }
  }
  return out;
}
