// The queue between captured input and `send_input_batch`: moves and wheel turns coalesced,
// batches of at most 128, retries that keep only releases and the last position, and load shed
// when the link is slow, so a key pressed on the host is always released there once the link
// recovers.
import type { InputEvent } from "../bridge/types";
import { clampWheel, isButton, isKey, isMove, isWheel, wheel } from "./events";

export interface SenderSettings {
  maxBatch: number;
  maxQueue: number;
  staleAfterMs: number;
  maxRetries: number;
  retryDelayMs: number;
  failAfter: number;
}

export const DEFAULT_SENDER_SETTINGS: SenderSettings = {
  maxBatch: 128,
  maxQueue: 1024,
  staleAfterMs: 1500,
  maxRetries: 5,
  retryDelayMs: 60,
  failAfter: 3,
};

const NOT_RETRIED = new Set(["invalid", "no_session", "closed"]);

export function coalesce(events: InputEvent[]): InputEvent[] {
  const out: InputEvent[] = [];
  for (const e of events) {
    const last = out[out.length - 1];
    if (last && isMove(last) && isMove(e)) {
      out[out.length - 1] = e;
    } else if (last && isWheel(last) && isWheel(e)) {
      out[out.length - 1] = wheel(clampWheel(last.Wheel.dx + e.Wheel.dx), clampWheel(last.Wheel.dy + e.Wheel.dy));
    } else {
      out.push(e);
    }
  }
  return out;
}

// Releases in order, each button release after the last move seen before it (kept once), and the
// last move at the end.
export function essential(events: InputEvent[], withTrailingMove = true): InputEvent[] {
  const out: InputEvent[] = [];
  let lastMove: InputEvent | null = null;
  let lastMoveUsed = false;
  for (const e of events) {
    if (isMove(e)) {
      lastMove = e;
      lastMoveUsed = false;
    } else if (isKey(e) && !e.Key.down) {
      out.push(e);
    } else if (isButton(e) && !e.MouseButton.down) {
      if (lastMove && !lastMoveUsed) {
        out.push(lastMove);
        lastMoveUsed = true;
      }
      out.push(e);
    }
  }
  if (withTrailingMove && lastMove && !lastMoveUsed) out.push(lastMove);
  return out;
}

export interface SenderEnv {
  send(events: InputEvent[]): Promise<unknown>;
  now(): number;
  sleep(ms: number): Promise<void>;
  onFailing(failing: boolean): void;
}

export class InputSender {
  private queue: InputEvent[] = [];
  private drain: Promise<void> | null = null;
  private failures = 0;
  private failingReported = false;

  constructor(
    private readonly env: SenderEnv,
    private readonly settings: SenderSettings = DEFAULT_SENDER_SETTINGS,
  ) {}

  get pending(): readonly InputEvent[] {
    return this.queue;
  }

  push(...events: InputEvent[]): void {
    if (events.length === 0) return;
    this.queue.push(...events);
    if (this.queue.length > this.settings.maxQueue) {
      this.queue = coalesce(this.queue);
      if (this.queue.length > this.settings.maxQueue) this.queue = essential(this.queue);
    }
  }

  flush(): Promise<void> {
    if (!this.drain) {
      this.drain = this.run().finally(() => {
        this.drain = null;
      });
    }
    return this.drain;
  }

  private async run(): Promise<void> {
    const s = this.settings;
    while (this.queue.length > 0) {
      this.queue = coalesce(this.queue);
      const batch = this.queue.slice(0, s.maxBatch);
      this.queue = this.queue.slice(s.maxBatch);
      const started = this.env.now();
      let failed = false;
      let retriable = false;
      try {
        await this.env.send(batch);
        this.failures = 0;
        if (this.failingReported) {
          this.failingReported = false;
          this.env.onFailing(false);
        }
      } catch (e) {
        failed = true;
        this.failures = Math.min(this.failures + 1, s.maxRetries + 1);
        const kind = e && typeof e === "object" && "kind" in e ? String((e as { kind: unknown }).kind) : "internal";
        retriable = this.failures <= s.maxRetries && !NOT_RETRIED.has(kind);
        if (this.failures >= s.failAfter && !this.failingReported) {
          this.failingReported = true;
          this.env.onFailing(true);
        }
      }
      if (this.env.now() - started > s.staleAfterMs) this.queue = essential(this.queue);
      if (failed && retriable) {
        const keep = essential(batch, false);
        if (keep.length > 0) {
          this.queue = [...keep, ...this.queue];
          await this.env.sleep(s.retryDelayMs * this.failures);
        }
      }
    }
  }
}
