// From polled video batches to pictures on a canvas: one poll outstanding, frames split into
// access units, each decoded, dropped or used to restart the decoder, key frames requested at a
// steady pace, and a watchdog for a picture that never comes.
import { readVideoBatch, type VideoFrame } from "./batch";
import { asBytes } from "../bridge/ipc";
import { codecString, sameBytes, scanNal } from "./nal";
import { markFirstPictureStep } from "./firstPictureSteps";
import { warmUpPainting } from "./painter";
import type { DecodedPicture } from "./picture";

export type PicturePhase = "video-bekliyor" | "akiyor" | "hata";

export const MESSAGES = {
  poll: "Görüntü alınamıyor. Kısa sürede düzelmezse bağlantıyı kesip yeniden bağlanın.",
  watchdog: "Karşı ekrandan görüntü gelmedi. “Yeniden dene”ye basın; düzelmezse bağlantıyı kesip yeniden bağlanın.",
  decoderError: "Görüntü takıldı, yeniden başlatılıyor…",
  stopped: "Karşı ekrandan görüntü gelmiyor. Yeniden başlaması bekleniyor; uzun sürerse bağlantıyı kesip yeniden bağlanın.",
  noDecoder: "Uzak ekran bu bilgisayarda gösterilemiyor. \"gstreamer1.0-libav\" paketini kurup yeniden deneyin.",
  noFormat: "Uzak ekranın görüntü biçimi bu bilgisayarda açılamadı.",
} as const;

// The parts of WebCodecs the pipeline uses.
export type { DecodedPicture } from "./picture";

export interface Decoder {
  readonly state: string;
  readonly decodeQueueSize: number;
  configure(config: Record<string, unknown>): void;
  decode(chunk: unknown): void;
  close(): void;
}

export interface DecoderApi {
  create(output: (picture: DecodedPicture) => void, error: (e: unknown) => void): Decoder;
  isConfigSupported(config: Record<string, unknown>): Promise<{ supported?: boolean }>;
  chunk(init: { type: "key" | "delta"; timestamp: number; data: Uint8Array }): unknown;
}

export interface PipelineEnv {
  poll(): Promise<unknown>;
  requestKeyframe(): Promise<unknown>;
  now(): number;
  sleep(ms: number): Promise<void>;
  decoderApi: DecoderApi | null;
  every(ms: number, fn: () => void): () => void;
}

export interface PipelineView {
  phase(phase: PicturePhase, message: string | null, retry: boolean): void;
  flowing(value: boolean): void;
  // Draws the picture at the origin; the canvas is resized to it first when its size differs.
  draw(picture: DecodedPicture): void;
  fps(value: number): void;
  decodeTime(ms: number | null, at: number): void;
  // Every key and button held toward the host is let go.
  releaseInput(): void;
}

export function browserDecoderApi(): DecoderApi | null {
  const g = globalThis as unknown as {
    VideoDecoder?: {
      new (init: { output: (p: DecodedPicture) => void; error: (e: unknown) => void }): Decoder;
      isConfigSupported(c: Record<string, unknown>): Promise<{ supported?: boolean }>;
    };
    EncodedVideoChunk?: new (init: { type: string; timestamp: number; data: Uint8Array }) => unknown;
  };
  const VD = g.VideoDecoder;
  const Chunk = g.EncodedVideoChunk;
  if (typeof VD !== "function" || typeof Chunk !== "function") return null;
  return {
    create: (output, error) => new VD({ output, error }),
    isConfigSupported: (c) => VD.isConfigSupported(c),
    chunk: (init) => new Chunk(init),
  };
}

// The decoder configurations tried in turn: the graphics card's decoder first, unless only the
// software one is wanted.
function decoderCandidates(codec: string, softwareOnly: boolean): Record<string, unknown>[] {
  return softwareOnly
    ? [{ codec, optimizeForLatency: true, hardwareAcceleration: "prefer-software" }]
    : [
        { codec, optimizeForLatency: true, hardwareAcceleration: "prefer-hardware" },
        { codec, optimizeForLatency: true },
        { codec, optimizeForLatency: true, hardwareAcceleration: "prefer-software" },
      ];
}

// What tells configurations apart across streams: the decoder they ask for, whatever the codec.
function acceleration(config: Record<string, unknown>): string {
  return String(config.hardwareAcceleration ?? "");
}

// How long the warmed-up decoder is kept before it is closed: long enough for the engine to have
// built it, short beside any connect.
const WARM_DECODER_MS = 1000;
let warmUpStarted = false;

// Readies what the first picture needs before it comes: the engine's H.264 decoder, and the
// page's drawing (warmUpPainting). An engine that builds its decoders from the system's media
// plugins (WebKitGTK) spends hundreds of milliseconds on that the first time, which a connect
// would otherwise add to its first picture; started with the connect, the work is done while the
// connection is made and the host's user consents. Once per page; nothing it meets is an error,
// since the real decoder is set up and checked again when a picture comes.
export function prepareForFirstPicture(
  api: DecoderApi | null = browserDecoderApi(),
  wait = (ms: number) => new Promise((r) => setTimeout(r, ms)),
  painting: () => void = warmUpPainting,
): void {
  if (warmUpStarted) return;
  warmUpStarted = true;
  painting();
  if (!api) return;
  void (async () => {
    for (const candidate of decoderCandidates(codecString(null), false)) {
      try {
        const r = await api.isConfigSupported(candidate);
        if (!r?.supported) continue;
        const decoder = api.create(
          (p) => p.close(),
          () => {},
        );
        decoder.configure(candidate);
        await wait(WARM_DECODER_MS);
        if (decoder.state !== "closed") decoder.close();
        return;
      } catch {
        // The next configuration, or nothing.
      }
    }
  })();
}

// Frames left over when an instance ends mid-batch wait here for the next instance of the view.
export class LeftOver {
  frames: VideoFrame[] = [];
}

const KEY_PACE_MS = 1000;
// Frames kept for a decoder that replaces one failing before its first picture.
const MAX_REPLAY = 12;
const WATCHDOG_MS = 12_000;
const POLL_FAIL_MS = 3000;
const STOP_GRACE_MS = 1500;

export class VideoPipeline {
  private decoder: Decoder | null = null;
  private generation = 0;
  private configuredSps: Uint8Array | null = null;
  private waitingForKey = true;
  private isFlowing = false;
  private softwareOnly = false;
  private consecutiveErrors = 0;
  private lastKeyRequest = Number.NEGATIVE_INFINITY;
  private lastTimestamp = 0;
  private stopped = false;
  private stoppedAt = 0;
  private watchdogRef: number;
  private watchdogFired = false;
  private fatal = false;
  private pollFailStart: number | null = null;
  private pollFailCount = 0;
  private pollMessageShown = false;
  private handedOver = new Map<number, number>();
  private decodeSum = 0;
  private decodeCount = 0;
  private framesDrawn = 0;
  private windowStart: number;
  private ending = false;
  private stopTimer: (() => void) | null = null;
  private loopDone: Promise<void> = Promise.resolve();
  private pictureEverDrawn = false;
  // The configuration of the decoder in use, whether that decoder has handed out a picture, the
  // decoders (by acceleration) that failed before handing out any (not tried again), the frames handed to
  // the decoder since its last entry point: a decoder that fails at once (an engine that claims a
  // graphics card's decoder it cannot build) is replaced by the next configuration, which gets the
  // same frames again, instead of waiting for the host's next key frame.
  private chosen: Record<string, unknown> | null = null;
  private decoderDrew = false;
  private failedConfigs = new Set<string>();
  private sinceEntry: VideoFrame[] = [];
  private replayPending = false;
  private turn: Promise<unknown> = Promise.resolve();
  private currentPhase: PicturePhase = "video-bekliyor";
  private currentMessage: string | null = null;
  private retryOffered = false;

  constructor(
    private readonly env: PipelineEnv,
    private readonly view: PipelineView,
    private readonly leftOver: LeftOver = new LeftOver(),
  ) {
    this.watchdogRef = env.now();
    this.windowStart = env.now();
  }

  // Starts the timer and the loop once `previous` (the loop of the instance before) has ended.
  start(previous: Promise<void> = Promise.resolve()): void {
    this.setPhase("video-bekliyor", null, false);
    this.stopTimer = this.env.every(1000, () => this.tick());
    this.loopDone = previous.then(() => this.loop());
  }

  // Resolves when the loop has left.
  get finished(): Promise<void> {
    return this.loopDone;
  }

  teardown(): void {
    this.ending = true;
    if (this.isFlowing) this.view.flowing(false);
    this.isFlowing = false;
    this.stopTimer?.();
    this.stopTimer = null;
    this.tearDownDecoder();
  }

  // The host stopped its video ("ryn://video-stop").
  hostStopped(): void {
    if (this.ending) return;
    this.stopped = true;
    this.stoppedAt = this.env.now();
    this.waitingForKey = true;
    this.fail(MESSAGES.stopped, false);
  }

  // The host (re)announced its video ("ryn://video-info").
  hostStarted(): void {
    if (this.ending || !this.stopped) return;
    this.stopped = false;
    this.watchdogRef = this.env.now();
    this.watchdogFired = false;
  }

  retry(): void {
    if (this.ending) return;
    this.watchdogRef = this.env.now();
    this.watchdogFired = false;
    this.waitingForKey = true;
    this.lastKeyRequest = Number.NEGATIVE_INFINITY;
    this.requestKey();
    this.retryOffered = false;
    if (!this.isFlowing && !this.stopped && !this.fatal) this.setPhase("video-bekliyor", null, false);
    else this.setPhase(this.currentPhase, this.currentMessage, false);
  }

  private setPhase(phase: PicturePhase, message: string | null, retry: boolean): void {
    this.currentPhase = phase;
    this.currentMessage = message;
    this.retryOffered = retry;
    this.view.phase(phase, message, retry);
  }

  private async loop(): Promise<void> {
    while (!this.ending) {
      let frames: VideoFrame[];
      if (this.leftOver.frames.length > 0) {
        frames = this.leftOver.frames;
        this.leftOver.frames = [];
      } else {
        let reply: unknown;
        try {
          reply = await this.env.poll();
        } catch {
          if (this.ending) return;
          const now = this.env.now();
          if (this.pollFailStart === null) this.pollFailStart = now;
          this.pollFailCount++;
          if (now - this.pollFailStart >= POLL_FAIL_MS && !this.pollMessageShown) {
            this.pollMessageShown = true;
            this.fail(MESSAGES.poll, false);
          }
          await this.env.sleep(this.pollFailCount <= 10 ? 100 : 500);
          continue;
        }
        if (this.ending) {
          // A reply that arrived after the end still belongs to the view's next instance.
          this.leftOver.frames = readVideoBatch(asBytes(reply));
          return;
        }
        if (this.pollFailStart !== null) {
          const shown = this.pollMessageShown;
          this.pollFailStart = null;
          this.pollFailCount = 0;
          this.pollMessageShown = false;
          if (shown) {
            this.watchdogRef = this.env.now();
            this.watchdogFired = false;
            this.waitingForKey = true;
            this.lastKeyRequest = Number.NEGATIVE_INFINITY;
            this.requestKey();
          }
        }
        frames = readVideoBatch(asBytes(reply));
        if (frames.length === 0) {
          await this.env.sleep(5);
          continue;
        }
        markFirstPictureStep("polled");
      }
      for (let i = 0; i < frames.length; i++) {
        let ended = false;
        try {
          ended = (await this.inTurn(() => this.handle(frames[i]))) === "ending";
        } catch {
          ended = false;
        }
        if (ended || this.ending) {
          this.leftOver.frames = frames.slice(ended ? i : i + 1);
          return;
        }
      }
    }
  }

  private async handle(frame: VideoFrame): Promise<"done" | "ending"> {
    const scan = scanNal(frame.data);
    if (!scan.hasPicture) return "done";
    if (this.stopped) {
      if (!(scan.entryPoint && this.env.now() - this.stoppedAt > STOP_GRACE_MS)) return "done";
      this.stopped = false;
    }
    const queued = this.decoder ? this.decoder.decodeQueueSize : 0;
    const configured = this.decoder !== null && this.configuredSps !== null;
    if (scan.entryPoint) {
      if (!configured || !sameBytes(scan.sps, this.configuredSps) || queued > 3) {
        const ok = await this.configure(scan.sps);
        if (this.ending) return "ending";
        if (!ok) {
          this.waitingForKey = true;
          return "done";
        }
      }
    } else if (!configured || this.waitingForKey || queued > 12) {
      this.waitingForKey = true;
      this.requestKey();
      return "done";
    }
    this.decode(frame, scan.entryPoint);
    return "done";
  }

  // Frames are handled one at a time, whether they come from a poll or again after a failure.
  private inTurn<T>(fn: () => Promise<T>): Promise<T> {
    const run = this.turn.then(fn, fn);
    this.turn = run.catch(() => {});
    return run;
  }

  // Hands the frames since the last entry point to a new decoder, the next configuration.
  private async replay(): Promise<void> {
    if (!this.replayPending) return;
    this.replayPending = false;
    const frames = this.sinceEntry;
    this.sinceEntry = [];
    for (const frame of frames) {
      if (this.ending || (await this.handle(frame)) === "ending") return;
    }
  }

  private decode(frame: VideoFrame, key: boolean): void {
    const decoder = this.decoder;
    const api = this.env.decoderApi;
    if (!decoder || !api || decoder.state !== "configured") return;
    if (key) this.sinceEntry = [frame];
    else if (this.sinceEntry.length > 0 && this.sinceEntry.length < MAX_REPLAY) this.sinceEntry.push(frame);
    else this.sinceEntry = [];
    const timestamp = Math.max(this.lastTimestamp + 1, Math.round(this.env.now() * 1000));
    this.lastTimestamp = timestamp;
    this.handedOver.set(timestamp, this.env.now());
    try {
      decoder.decode(api.chunk({ type: key ? "key" : "delta", timestamp, data: frame.data }));
      this.waitingForKey = false;
    } catch {
      this.decoderError(this.generation);
    }
  }

  private tearDownDecoder(): void {
    const old = this.decoder;
    this.decoder = null;
    this.configuredSps = null;
    this.generation++;
    this.handedOver.clear();
    if (old && old.state !== "closed") {
      try {
        old.close();
      } catch {
        // Already gone.
      }
    }
  }

  private async configure(sps: Uint8Array | null): Promise<boolean> {
    this.tearDownDecoder();
    const api = this.env.decoderApi;
    if (!api) {
      this.fatal = true;
      this.fail(MESSAGES.noDecoder, false);
      return false;
    }
    const candidates = decoderCandidates(codecString(sps), this.softwareOnly).filter((c) => !this.failedConfigs.has(acceleration(c)));
    let chosen: Record<string, unknown> | null = null;
    for (const c of candidates) {
      try {
        const r = await api.isConfigSupported(c);
        if (r && r.supported) {
          chosen = c;
          break;
        }
      } catch {
        // Counts as unsupported.
      }
      if (this.ending) return false;
    }
    if (this.ending) return false;
    if (!chosen) {
      this.fatal = true;
      this.fail(MESSAGES.noFormat, false);
      return false;
    }
    const generation = this.generation;
    try {
      const decoder = api.create(
        (p) => this.output(generation, p),
        () => this.decoderError(generation),
      );
      decoder.configure(chosen);
      markFirstPictureStep("configured");
      this.decoder = decoder;
      this.chosen = chosen;
      this.decoderDrew = false;
      this.configuredSps = sps ? sps.slice() : null;
      return true;
    } catch {
      this.decoderError(generation);
      return false;
    }
  }

  private output(generation: number, picture: DecodedPicture): void {
    try {
      if (generation !== this.generation || this.ending) return;
      if (!(picture.displayWidth > 0) || !(picture.displayHeight > 0)) return;
      // The decode time ends when the decoder hands the picture out: painting it is this page's
      // work on a busy machine, not the decoder's, and is not counted in it.
      const now = this.env.now();
      this.decoderDrew = true;
      markFirstPictureStep("decoded");
      this.view.draw(picture);
      const handed = this.handedOver.get(picture.timestamp);
      if (handed !== undefined) {
        this.handedOver.delete(picture.timestamp);
        this.decodeSum += now - handed;
        this.decodeCount++;
      }
      if (this.handedOver.size > 64) this.handedOver.clear();
      this.consecutiveErrors = 0;
      this.pictureEverDrawn = true;
      if (!this.isFlowing) {
        this.isFlowing = true;
        this.view.flowing(true);
        this.watchdogFired = false;
        this.fatal = false;
        this.setPhase("akiyor", null, false);
      }
      this.framesDrawn++;
      const elapsed = now - this.windowStart;
      if (elapsed >= 1000) {
        this.view.fps(Math.round((this.framesDrawn * 1000) / elapsed));
        this.view.decodeTime(this.decodeCount > 0 ? this.decodeSum / this.decodeCount : null, now);
        this.framesDrawn = 0;
        this.decodeSum = 0;
        this.decodeCount = 0;
        this.windowStart = now;
      }
    } finally {
      picture.close();
    }
  }

  private decoderError(generation: number): void {
    if (generation !== this.generation || this.ending) return;
    if (!this.decoderDrew && this.chosen) {
      // Failed before its first picture: the next configuration takes the frames it had.
      this.failedConfigs.add(acceleration(this.chosen));
      if (this.sinceEntry.length > 0) {
        this.tearDownDecoder();
        this.waitingForKey = true;
        this.replayPending = true;
        void this.inTurn(() => this.replay()).catch(() => {});
        return;
      }
    }
    this.consecutiveErrors++;
    const softwareTried = this.softwareOnly;
    if (this.consecutiveErrors >= 2) this.softwareOnly = true;
    this.tearDownDecoder();
    this.waitingForKey = true;
    // A machine whose browser claims H.264 but cannot decode it fails every key frame, with the
    // software decoder too: before any picture was ever drawn that is final, not a hiccup.
    if (!this.pictureEverDrawn && softwareTried) {
      this.fatal = true;
      this.fail(MESSAGES.noFormat, false);
      return;
    }
    this.fail(MESSAGES.decoderError, true);
    this.requestKey();
  }

  private fail(message: string, soft: boolean): void {
    if (this.isFlowing) this.watchdogRef = this.env.now();
    if (this.isFlowing) this.view.flowing(false);
    this.isFlowing = false;
    this.view.releaseInput();
    if (soft && this.watchdogFired && this.currentMessage === MESSAGES.watchdog) {
      this.setPhase("hata", this.currentMessage, this.retryOffered);
      return;
    }
    this.setPhase("hata", message, false);
  }

  private requestKey(): void {
    const now = this.env.now();
    if (now - this.lastKeyRequest < KEY_PACE_MS) return;
    this.lastKeyRequest = now;
    this.env.requestKeyframe().catch(() => {});
  }

  private tick(): void {
    if (this.ending) return;
    if (this.waitingForKey && !this.stopped && !this.fatal) this.requestKey();
    if (
      !this.isFlowing &&
      !this.stopped &&
      !this.fatal &&
      !this.pollMessageShown &&
      !this.watchdogFired &&
      this.env.now() - this.watchdogRef >= WATCHDOG_MS
    ) {
      this.watchdogFired = true;
      this.setPhase("hata", MESSAGES.watchdog, true);
    }
  }

  // For the statistics and tests.
  get state() {
    return {
      waitingForKey: this.waitingForKey,
      softwareOnly: this.softwareOnly,
      fatal: this.fatal,
      stopped: this.stopped,
      flowing: this.isFlowing,
      configuredSps: this.configuredSps,
    };
  }
}
