// One list of transfers per page. It outlives the file panel (closing and
// reopening keeps the rows) and follows the viewer session: rows of another
// session are never shown.

import {
  type RowsState,
  activeCount,
  addStartFailure,
  addStarted,
  applyFileEvent,
  clearFinished,
  dismissRow,
  emptyRows,
  requestCancel,
  resetRows,
} from "./transferRows";

export interface TransferStoreDeps {
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  viewerStatus(): Promise<unknown>;
}

function sessionIdOf(status: unknown): number | null {
  if (status === null || typeof status !== "object") return null;
  const session = (status as Record<string, unknown>).session;
  if (session === null || typeof session !== "object") return null;
  const id = (session as Record<string, unknown>).session_id;
  return typeof id === "number" ? id : null;
}

export class TransferStore {
  private state: RowsState = emptyRows();
  private sessionId: number | null = null;
  private accepting = false;
  private savedInterrupted = 0;
  private subscribed: Promise<boolean> | null = null;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly deps: TransferStoreDeps) {}

  // React's external-store contract: a stable snapshot until something changes.
  getSnapshot = (): RowsState => this.state;

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  private set(next: RowsState): void {
    if (next === this.state) return;
    this.state = next;
    for (const fn of [...this.listeners]) fn();
  }

  // Transfers left unfinished by the end of the last session (or still
  // running now), for the notice shown when a session ends.
  interruptedCount(): number {
    return Math.max(this.savedInterrupted, this.accepting ? activeCount(this.state) : 0);
  }

  // Called each time a file panel opens; answers false when the events could
  // not be subscribed (the panel then says so and the next panel retries).
  async open(): Promise<boolean> {
    try {
      const id = sessionIdOf(await this.deps.viewerStatus());
      if (id !== null) {
        if (this.sessionId !== null && this.sessionId !== id) this.set(resetRows(this.state));
        this.sessionId = id;
        this.accepting = true;
      }
    } catch {
      // Without a status the panel still works with what the events say.
    }
    if (this.subscribed === null) this.subscribed = this.subscribeEvents();
    const ok = await this.subscribed;
    if (!ok) this.subscribed = null;
    return ok;
  }

  private async subscribeEvents(): Promise<boolean> {
    const made: Array<() => void> = [];
    const results = await Promise.allSettled([
      this.deps.listen("ryn://file-event", (p) => this.onFileEvent(p)),
      this.deps.listen("ryn://viewer-state", (p) => this.onViewerState(p)),
    ]);
    for (const r of results) if (r.status === "fulfilled") made.push(r.value);
    if (made.length === results.length) return true;
    for (const unlisten of made) unlisten();
    return false;
  }

  onFileEvent(payload: unknown): void {
    if (!this.accepting) return;
    this.set(applyFileEvent(this.state, payload));
  }

  onViewerState(payload: unknown): void {
    if (payload === null || typeof payload !== "object") return;
    const p = payload as Record<string, unknown>;
    const id = typeof p.session_id === "number" ? p.session_id : null;
    if (p.state === "connected" && id !== null && id !== this.sessionId) {
      this.set(resetRows(this.state));
      this.sessionId = id;
      this.accepting = true;
      this.savedInterrupted = 0;
      return;
    }
    if (p.state === "connected" && id !== null && id === this.sessionId) return;
    if (this.sessionId === null || id === this.sessionId) {
      this.savedInterrupted = activeCount(this.state);
      this.sessionId = null;
      this.accepting = false;
      this.set(resetRows(this.state));
    }
  }

  started(up: boolean, id: unknown, name: unknown): void {
    if (!this.accepting) return;
    this.set(addStarted(this.state, up, id, name));
  }

  startFailed(up: boolean, name: unknown, message: unknown): void {
    this.set(addStartFailure(this.state, up, name, message));
  }

  markCancel(key: string): void {
    this.set(requestCancel(this.state, key));
  }

  dismiss(key: string): void {
    this.set(dismissRow(this.state, key));
  }

  clearFinished(): void {
    this.set(clearFinished(this.state));
  }
}
