// The list of running and finished transfers as pure state changes; the store
// around it (transferStore.ts) feeds it with file events and start failures.

export type TransferStatus = "active" | "done" | "failed" | "cancelled";

export interface TransferRow {
  key: string;
  id: number | null;
  up: boolean;
  name: string;
  bytes: number;
  total: number;
  status: TransferStatus;
  cancelRequested: boolean;
  message: string | null;
  // A download saved under another name than its own (too long here, or the name was taken).
  savedAs: string | null;
  seq: number;
}

export interface RowsState {
  rows: TransferRow[];
  nextSeq: number;
  droppedKeys: string[];
}

export const MAX_ROWS = 60;
export const MAX_DROPPED_KEYS = 200;
export const DEFAULT_FAILURE = "Aktarım tamamlanamadı.";

export const emptyRows = (): RowsState => ({ rows: [], nextSeq: 1, droppedKeys: [] });

export const isFinished = (r: TransferRow) => r.status !== "active";

export function rowKey(up: boolean, id: number): string {
  return `${up ? "u" : "d"}:${id}`;
}

function trimmedText(v: unknown): string {
  return typeof v === "string" ? v.trim() : "";
}

// Drops the oldest finished rows until at most MAX_ROWS remain; active rows
// always stay, even if that leaves more.
function capRows(rows: TransferRow[]): TransferRow[] {
  if (rows.length <= MAX_ROWS) return rows;
  const out = [...rows];
  for (let i = out.length - 1; i >= 0 && out.length > MAX_ROWS; i--) {
    if (isFinished(out[i])) out.splice(i, 1);
  }
  return out;
}

function upsert(state: RowsState, key: string, make: (old: TransferRow | undefined, seq: number) => TransferRow): RowsState {
  const idx = state.rows.findIndex((r) => r.key === key);
  if (idx >= 0) {
    const rows = [...state.rows];
    rows[idx] = make(rows[idx], rows[idx].seq);
    return { ...state, rows };
  }
  const row = make(undefined, state.nextSeq);
  return { ...state, rows: capRows([row, ...state.rows]), nextSeq: state.nextSeq + 1 };
}

export function applyFileEvent(state: RowsState, ev: unknown): RowsState {
  if (ev === null || typeof ev !== "object") return state;
  const e = ev as Record<string, unknown>;
  if (e.tip !== "progress" && e.tip !== "done") return state;
  if (typeof e.id !== "number" || !Number.isFinite(e.id) || typeof e.up !== "boolean") return state;
  const id = e.id;
  const up = e.up;
  const key = rowKey(up, id);
  if (state.droppedKeys.includes(key)) return state;
  const existing = state.rows.find((r) => r.key === key);
  const name = (old: TransferRow | undefined) => trimmedText(e.name) || old?.name || "dosya";

  if (e.tip === "progress") {
    if (existing && isFinished(existing)) return state;
    const bytes = typeof e.bytes === "number" && Number.isFinite(e.bytes) && e.bytes > 0 ? e.bytes : 0;
    return upsert(state, key, (old, seq) => ({
      key,
      id,
      up,
      name: name(old),
      bytes,
      total: typeof e.total === "number" && e.total > 0 ? e.total : old?.total || 0,
      status: "active",
      cancelRequested: old?.cancelRequested ?? false,
      message: null,
      savedAs: null,
      seq,
    }));
  }

  return upsert(state, key, (old, seq) => {
    const ok = e.ok === true;
    const status: TransferStatus = ok ? "done" : old?.cancelRequested ? "cancelled" : "failed";
    const total = old?.total ?? 0;
    return {
      key,
      id,
      up,
      name: name(old),
      bytes: ok && total > 0 ? total : old?.bytes ?? 0,
      total,
      status,
      cancelRequested: false,
      message: ok ? null : trimmedText(e.msg) || DEFAULT_FAILURE,
      savedAs: ok ? trimmedText(e.saved_as) || null : null,
      seq,
    };
  });
}

// A transfer the native side has just accepted (its id is known): its row shows
// at once, waiting for its first bytes, so the list does not shift under the
// pointer when the first progress event comes. A row its events already made
// (or a dismissed one) is left as it is.
export function addStarted(state: RowsState, up: boolean, id: unknown, name: unknown): RowsState {
  if (typeof id !== "number" || !Number.isFinite(id)) return state;
  const key = rowKey(up, id);
  if (state.droppedKeys.includes(key) || state.rows.some((r) => r.key === key)) return state;
  return upsert(state, key, (_old, seq) => ({
    key,
    id,
    up,
    name: trimmedText(name) || "dosya",
    bytes: 0,
    total: 0,
    status: "active",
    cancelRequested: false,
    message: null,
    savedAs: null,
    seq,
  }));
}

export function addStartFailure(state: RowsState, up: boolean, name: unknown, message: unknown): RowsState {
  const seq = state.nextSeq;
  const row: TransferRow = {
    key: `x:${seq}`,
    id: null,
    up,
    name: trimmedText(name) || "dosya",
    bytes: 0,
    total: 0,
    status: "failed",
    cancelRequested: false,
    message: trimmedText(message) || DEFAULT_FAILURE,
    savedAs: null,
    seq,
  };
  return { ...state, rows: capRows([row, ...state.rows]), nextSeq: seq + 1 };
}

export function requestCancel(state: RowsState, key: string): RowsState {
  const idx = state.rows.findIndex((r) => r.key === key && r.status === "active" && !r.cancelRequested);
  if (idx < 0) return state;
  const rows = [...state.rows];
  rows[idx] = { ...rows[idx], cancelRequested: true };
  return { ...state, rows };
}

// A removed row's key is remembered whether or not the transfer had finished: the answer to
// `ft_download`/`ft_upload` (and a late event) may still come after a quick transfer's row was
// removed, and must not bring it back as a transfer that never ends.
function dropKeys(state: RowsState, removed: TransferRow[]): string[] {
  const keys = removed.filter((r) => r.id !== null).map((r) => r.key);
  return keys.length === 0 ? state.droppedKeys : [...state.droppedKeys, ...keys].slice(-MAX_DROPPED_KEYS);
}

export function dismissRow(state: RowsState, key: string): RowsState {
  const row = state.rows.find((r) => r.key === key);
  if (!row || (!isFinished(row) && !row.cancelRequested)) return state;
  return { ...state, rows: state.rows.filter((r) => r.key !== key), droppedKeys: dropKeys(state, [row]) };
}

export function clearFinished(state: RowsState): RowsState {
  const finished = state.rows.filter(isFinished);
  if (finished.length === 0) return state;
  return { ...state, rows: state.rows.filter((r) => !isFinished(r)), droppedKeys: dropKeys(state, finished) };
}

export function resetRows(state: RowsState): RowsState {
  return { rows: [], nextSeq: state.nextSeq, droppedKeys: [] };
}

export const activeCount = (state: RowsState) => state.rows.filter((r) => r.status === "active").length;

// The line under a transfer's name.
export function statusLine(r: TransferRow, size: (n: number) => string): string {
  switch (r.status) {
    case "active":
      if (r.cancelRequested) return "İptal ediliyor…";
      if (r.bytes <= 0) return r.up ? "Gönderilmeyi bekliyor…" : "İndirilmeyi bekliyor…";
      if (r.total > 0) {
        const pct = Math.min(100, Math.max(0, Math.floor((r.bytes * 100) / r.total)));
        return `${size(r.bytes)} / ${size(r.total)} · %${pct}`;
      }
      return size(r.bytes);
    case "done": {
      const head = r.up
        ? "Karşı bilgisayara gönderildi"
        : r.savedAs
          ? `İndirilenler klasörünüze “${r.savedAs}” adıyla kaydedildi`
          : "İndirilenler klasörünüze kaydedildi";
      return r.total > 0 ? `${head} · ${size(r.total)}` : head;
    }
    case "cancelled":
      return "İptal edildi";
    case "failed":
      return r.message || DEFAULT_FAILURE;
  }
}
