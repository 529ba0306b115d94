// Listing of the host's shared folder: which entries are kept, their order,
// and the texts shown for them. Names come from the other computer and are
// only ever shown as text.

export interface FileEntry {
  name: string;
  is_dir: boolean;
  size: number;
  modified: number | null;
}

export interface Listing {
  path: string;
  entries: FileEntry[];
  truncated: boolean;
  // Entries the host left out because their names cannot be used on this side.
  hidden: number;
}

const HIDDEN_CHARS = /[\p{Cc}\p{Cf}\p{Co}\p{Cs}\p{Zl}\p{Zp}]/gu;
const MISLEADING_CHARS = /[\p{Cc}\p{Cf}\p{Co}\p{Cs}\p{Zl}\p{Zp}]/u;

export function cleanFileName(name: string): string {
  const cleaned = name.replace(HIDDEN_CHARS, "");
  return cleaned.trim() === "" ? "(adsız)" : cleaned;
}

// Zero-width joiners are legitimate inside many scripts' words; every other
// hidden character can make a name look like something it is not.
export function isMisleadingName(name: string): boolean {
  return MISLEADING_CHARS.test(name.replace(/[\u200C\u200D]/g, ""));
}

const PROGRAM_EXTENSIONS = new Set(
  (
    "exe com scr pif bat cmd msi msp mst msix msixbundle appx appxbundle appinstaller application appref-ms " +
    "gadget cpl dll ocx ps1 psm1 ps1xml vbs vbe js jse wsf wsh wsc sct hta jar jnlp lnk url scf inf reg msc " +
    "chm diagcab settingcontent-ms library-ms search-ms xll py pyw " +
    // What runs when opened on this desktop: scripts, self-running installers and packages,
    // application launchers and shared libraries.
    "sh bash zsh ksh csh fish run bin appimage deb rpm snap flatpak flatpakref desktop pl rb so"
  ).split(" "),
);

export function fileExtension(name: string): string | null {
  const base = cleanFileName(name).replace(/[. ]+$/u, "");
  const dot = base.lastIndexOf(".");
  if (dot <= 0 || dot === base.length - 1) return null;
  return base.slice(dot + 1).toLowerCase();
}

export function isProgramFile(name: string): boolean {
  const ext = fileExtension(name);
  return ext !== null && PROGRAM_EXTENSIONS.has(ext);
}

function keepEntry(raw: unknown): FileEntry | null {
  if (raw === null || typeof raw !== "object") return null;
  const r = raw as Record<string, unknown>;
  const name = r.name;
  if (typeof name !== "string" || name === "" || name === "." || name === ".." || /[\\/]/.test(name)) {
    return null;
  }
  const size = typeof r.size === "number" && Number.isFinite(r.size) && r.size >= 0 ? r.size : 0;
  const modified = typeof r.modified === "number" && Number.isFinite(r.modified) ? r.modified : null;
  return { name, is_dir: r.is_dir === true, size, modified };
}

const collator = new Intl.Collator("tr", { numeric: true, sensitivity: "base" });

export function compareEntries(a: FileEntry, b: FileEntry): number {
  if (a.is_dir !== b.is_dir) return a.is_dir ? -1 : 1;
  const c = collator.compare(a.name, b.name);
  if (c !== 0) return c;
  return a.name < b.name ? -1 : a.name > b.name ? 1 : 0;
}

export function readListing(raw: unknown, requestedPath: string, normalize: (p: string) => string): Listing {
  const r = (raw !== null && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
  const path = typeof r.path === "string" ? normalize(r.path) : requestedPath;
  const list = Array.isArray(r.entries) ? r.entries : [];
  const entries = list.map(keepEntry).filter((e): e is FileEntry => e !== null);
  entries.sort(compareEntries);
  const hidden = typeof r.hidden === "number" && Number.isSafeInteger(r.hidden) && r.hidden > 0 ? r.hidden : 0;
  return { path, entries, truncated: r.truncated === true, hidden };
}

const UNITS = ["kB", "MB", "GB", "TB", "PB", "EB"];

// As the desktop's file manager shows a size, and as the native side's records do (one table tests
// both): "bayt" below 1000, then kB to EB in steps of 1000 with one decimal and a comma, one unit
// up once the rounded value reaches 1000.
export function formatSize(n: unknown): string {
  if (typeof n !== "number" || !Number.isFinite(n) || n < 0) return "—";
  if (n < 1000) return `${Math.floor(n)} bayt`;
  let step = 1000;
  let unit = 0;
  const tenths = (div: number) => Math.round((n / div) * 10);
  let t = tenths(step);
  while (t >= 10000 && unit < UNITS.length - 1) {
    step *= 1000;
    unit++;
    t = tenths(step);
  }
  return `${Math.floor(t / 10)},${t % 10} ${UNITS[unit]}`;
}

const timeFormat = new Intl.DateTimeFormat("tr-TR", {
  day: "2-digit",
  month: "2-digit",
  year: "numeric",
  hour: "2-digit",
  minute: "2-digit",
});

export function formatModified(unixSeconds: number | null): string | null {
  if (unixSeconds === null || !Number.isFinite(unixSeconds)) return null;
  const d = new Date(unixSeconds * 1000);
  if (Number.isNaN(d.getTime())) return null;
  return timeFormat.format(d);
}

export function formatCount(n: number): string {
  return new Intl.NumberFormat("tr-TR").format(n);
}

export const MISLEADING_TOOLTIP =
  "Bu adın içinde, adı olduğundan farklı gösterebilen gizli işaretler vardı. Burada gerçek ad yazıyor; uzantısına dikkat edin.";
export const PROGRAM_TOOLTIP =
  "Bu bir program dosyası: açarsanız bilgisayarınızda çalışır. Yalnızca güvendiğiniz kişiden geldiyse açın.";

export interface EntryTexts {
  name: string;
  detail: string;
  tooltip: string;
  ariaLabel: string;
  buttonLabel: string;
  buttonAriaLabel: string;
}

export function entryTexts(e: FileEntry): EntryTexts {
  const name = cleanFileName(e.name);
  const misleading = isMisleadingName(e.name);
  const program = !e.is_dir && isProgramFile(e.name);
  const time = formatModified(e.modified);
  let detail = "";
  if (misleading) detail += "Yanıltıcı ad · ";
  if (program) detail += "Program dosyası · ";
  if (e.is_dir) detail += time ?? "Klasör";
  else detail += formatSize(e.size) + (time ? ` · ${time}` : "");
  const tips = [name];
  if (misleading) tips.push(MISLEADING_TOOLTIP);
  if (program) tips.push(PROGRAM_TOOLTIP);
  let aria = e.is_dir ? `${name}, klasör` : `${name}, dosya, ${formatSize(e.size)}`;
  const warnings = [misleading ? "adı yanıltıcı olabilir" : null, program ? "program dosyası" : null].filter(Boolean);
  if (warnings.length > 0) aria += `, dikkat: ${warnings.join(", ")}`;
  return {
    name,
    detail,
    tooltip: tips.join("\n"),
    ariaLabel: aria,
    buttonLabel: e.is_dir ? "Aç" : "İndirilenler klasörüne indir",
    buttonAriaLabel: e.is_dir ? `${name} klasörünü aç` : `${name} dosyasını bu bilgisayarın İndirilenler klasörüne indir`,
  };
}

export function truncatedText(count: number): string {
  return `Bu klasörde çok fazla dosya var; yalnızca ilk ${formatCount(count)} tanesi gösteriliyor.`;
}

export function hiddenText(count: number): string {
  return `${formatCount(count)} öğe gösterilmiyor: adları bu sistemde kullanılamayan karakterler içeriyor.`;
}
