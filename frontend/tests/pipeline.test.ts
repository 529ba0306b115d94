import { describe, expect, test } from "vitest";
import { MESSAGES, VideoPipeline, type DecodedPicture, type Decoder, type DecoderApi, type PicturePhase } from "../src/video/pipeline";

// Annex-B access units built by hand: IDR with SPS and PPS, a P frame, an IDR alone.
const SPS_A = [0x67, 0x42, 0xc0, 0x1f, 0xaa];
const SPS_B = [0x67, 0x64, 0x00, 0x28, 0xbb];
const sc = [0, 0, 0, 1];
const entry = (sps = SPS_A) => new Uint8Array([...sc, ...sps, ...sc, 0x68, 0xce, ...sc, 0x65, 0x88, 0x84]);
const delta = () => new Uint8Array([...sc, 0x41, 0x9a, 0x02]);
const idrOnly = () => new Uint8Array([...sc, 0x65, 0x88, 0x84]);

function batch(...frames: { key: boolean; data: Uint8Array }[]): Uint8Array {
  const parts: number[] = [0xb2];
  for (const f of frames) {
    const n = f.data.length;
    parts.push(f.key ? 1 : 0, n & 255, (n >> 8) & 255, (n >> 16) & 255, (n >>> 24) & 255, ...f.data);
  }
  return new Uint8Array(parts);
}

class FakeDecoder implements Decoder {
  state = "unconfigured";
  decodeQueueSize = 0;
  config: Record<string, unknown> | null = null;
  chunks: { type: string; timestamp: number }[] = [];
  constructor(
    readonly output: (p: DecodedPicture) => void,
    readonly error: (e: unknown) => void,
  ) {}
  configure(c: Record<string, unknown>) {
    this.config = c;
    this.state = "configured";
  }
  decode(chunk: unknown) {
    this.chunks.push(chunk as { type: string; timestamp: number });
  }
  close() {
    this.state = "closed";
  }
  emit(timestamp: number, w = 320, h = 240) {
    let closed = false;
    this.output({ displayWidth: w, displayHeight: h, timestamp, close: () => (closed = true) });
    return () => closed;
  }
}

function setup(opts: { supported?: (c: Record<string, unknown>) => boolean; noApi?: boolean; drawMs?: number } = {}) {
  let clock = 0;
  const replies: (Uint8Array | Error)[] = [];
  let wake: (() => void) | null = null;
  const decoders: FakeDecoder[] = [];
  const queries: Record<string, unknown>[] = [];
  const keyRequests: number[] = [];
  const phases: [PicturePhase, string | null, boolean][] = [];
  const drawn: DecodedPicture[] = [];
  const decodeTimes: (number | null)[] = [];
  const timers: (() => void)[] = [];
  let releases = 0;
  const api: DecoderApi = {
    create: (o, e) => {
      const d = new FakeDecoder(o, e);
      decoders.push(d);
      return d;
    },
    isConfigSupported: async (c) => {
      queries.push(c);
      return { supported: opts.supported ? opts.supported(c) : true };
    },
    chunk: (init) => init,
  };
  const pipeline = new VideoPipeline(
    {
      poll: () =>
        new Promise((resolve, reject) => {
          const give = () => {
            const r = replies.shift()!;
            if (r instanceof Error) reject(r);
            else resolve(r);
          };
          if (replies.length > 0) give();
          else wake = give;
        }),
      requestKeyframe: async () => {
        keyRequests.push(clock);
        return null;
      },
      now: () => clock,
      sleep: async () => {},
      decoderApi: opts.noApi ? null : api,
      every: (_ms, fn) => {
        timers.push(fn);
        return () => timers.splice(timers.indexOf(fn), 1);
      },
    },
    {
      phase: (p, m, r) => phases.push([p, m, r]),
      flowing: () => {},
      draw: (p) => {
        drawn.push(p);
        clock += opts.drawMs ?? 0;
      },
      fps: () => {},
      decodeTime: (ms) => decodeTimes.push(ms),
      releaseInput: () => releases++,
    },
  );
  const settle = async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  };
  return {
    pipeline,
    decoders,
    queries,
    keyRequests,
    phases,
    drawn,
    decodeTimes,
    releases: () => releases,
    advance: (ms: number) => (clock += ms),
    tick: () => timers.forEach((t) => t()),
    async feed(reply: Uint8Array | Error) {
      replies.push(reply);
      if (wake) {
        const w = wake;
        wake = null;
        w();
      }
      await settle();
    },
    lastPhase: () => phases[phases.length - 1],
    settle,
  };
}

describe("video pipeline", () => {
  test("delta frames before the first entry point are dropped and ask for a key frame, paced", async () => {
    const t = setup();
    t.pipeline.start();
    await t.feed(batch({ key: false, data: delta() }, { key: false, data: delta() }));
    expect(t.keyRequests).toEqual([0]);
    t.advance(500);
    t.tick();
    expect(t.keyRequests).toEqual([0]);
    t.advance(600);
    t.tick();
    expect(t.keyRequests).toEqual([0, 1100]);
    expect(t.decoders.length).toBe(0);
    await t.feed(batch({ key: true, data: entry() }, { key: false, data: delta() }));
    expect(t.decoders.length).toBe(1);
    expect(t.decoders[0].config).toEqual({ codec: "avc1.42C01F", optimizeForLatency: true, hardwareAcceleration: "prefer-hardware" });
    expect(t.decoders[0].chunks.map((c) => c.type)).toEqual(["key", "delta"]);
    t.pipeline.teardown();
  });

  test("same SPS decodes on; a changed SPS restarts; an IDR without parameter sets is no entry point", async () => {
    const t = setup();
    t.pipeline.start();
    await t.feed(batch({ key: true, data: entry() }));
    await t.feed(batch({ key: true, data: entry() }));
    expect(t.decoders.length).toBe(1);
    await t.feed(batch({ key: true, data: entry(SPS_B) }));
    expect(t.decoders.length).toBe(2);
    expect(t.decoders[0].state).toBe("closed");
    expect(t.decoders[1].config!.codec).toBe("avc1.640028");
    // A failure after pictures sets waiting for key: an IDR alone is then dropped.
    t.decoders[1].emit(t.decoders[1].chunks[0].timestamp);
    t.decoders[1].error(new Error("x"));
    await t.feed(batch({ key: true, data: idrOnly() }));
    expect(t.decoders.length).toBe(2);
    t.pipeline.teardown();
  });

  test("a drawn picture makes it flow; pictures of an older decoder are ignored but released", async () => {
    const t = setup();
    t.pipeline.start();
    await t.feed(batch({ key: true, data: entry() }));
    const d0 = t.decoders[0];
    d0.emit(d0.chunks[0].timestamp);
    expect(t.lastPhase()).toEqual(["akiyor", null, false]);
    await t.feed(batch({ key: true, data: entry(SPS_B) }));
    const closed = d0.emit(1);
    expect(closed()).toBe(true);
    expect(t.drawn.length).toBe(1);
    t.pipeline.teardown();
  });

  test("the decode time runs from hand-over to the decoder's output, without the painting", async () => {
    const t = setup({ drawMs: 90 });
    t.pipeline.start();
    await t.feed(batch({ key: true, data: entry() }));
    t.advance(4);
    t.decoders[0].emit(t.decoders[0].chunks[0].timestamp);
    t.advance(1000);
    await t.feed(batch({ key: false, data: delta() }));
    t.advance(6);
    t.decoders[0].emit(t.decoders[0].chunks[1].timestamp);
    expect(t.decodeTimes).toEqual([5]);
    t.pipeline.teardown();
  });

  test("a decoder that drew and then fails is built again alike; one failing before its picture gives way to the next", async () => {
    const t = setup();
    t.pipeline.start();
    await t.feed(batch({ key: true, data: entry() }));
    t.decoders[0].emit(t.decoders[0].chunks[0].timestamp);
    t.decoders[0].error(new Error("a"));
    expect(t.lastPhase()).toEqual(["hata", MESSAGES.decoderError, false]);
    await t.feed(batch({ key: true, data: entry() }));
    expect(t.decoders[1].config!.hardwareAcceleration).toBe("prefer-hardware");
    t.decoders[1].error(new Error("b"));
    await t.settle();
    expect(t.decoders[2].config).toEqual({ codec: "avc1.42C01F", optimizeForLatency: true });
    expect(t.decoders[2].chunks.map((c) => c.type)).toEqual(["key"]);
    expect(t.releases()).toBeGreaterThan(0);
    t.pipeline.teardown();
  });

  test("a decoder failing before its first picture gives way at once to the next configuration, which decodes the same frames", async () => {
    const t = setup();
    t.pipeline.start();
    await t.feed(batch({ key: true, data: entry() }, { key: false, data: delta() }));
    t.decoders[0].error(new Error("no decoder behind the claim"));
    await t.settle();
    expect(t.decoders.length).toBe(2);
    expect(t.decoders[1].config).toEqual({ codec: "avc1.42C01F", optimizeForLatency: true });
    expect(t.decoders[1].chunks.map((c) => c.type)).toEqual(["key", "delta"]);
    t.decoders[1].emit(t.decoders[1].chunks[0].timestamp);
    expect(t.lastPhase()).toEqual(["akiyor", null, false]);
    // No key frame was asked of the host and no failure was shown on the way.
    expect(t.keyRequests).toEqual([]);
    expect(t.phases.some(([, m]) => m === MESSAGES.decoderError)).toBe(false);
    // The failed configuration is not tried again when the stream changes.
    await t.feed(batch({ key: true, data: entry(SPS_B) }));
    expect(t.decoders[2].config).toEqual({ codec: "avc1.640028", optimizeForLatency: true });
    t.pipeline.teardown();
  });

  test("a browser whose every configuration fails before a picture gets the fatal format message from one key frame", async () => {
    const t = setup();
    t.pipeline.start();
    await t.feed(batch({ key: true, data: entry() }));
    for (let i = 0; i < 3; i++) {
      expect(t.decoders[i].chunks.map((c) => c.type)).toEqual(["key"]);
      t.decoders[i].error(new Error("no decoder behind the claim"));
      await t.settle();
    }
    expect(t.decoders.length).toBe(3);
    expect(t.lastPhase()).toEqual(["hata", MESSAGES.noFormat, false]);
    expect(t.pipeline.state.fatal).toBe(true);
    t.advance(20_000);
    t.tick();
    expect(t.keyRequests).toEqual([]);
    t.pipeline.teardown();
  });

  test("no decoding interface and no supported configuration are fatal", async () => {
    const a = setup({ noApi: true });
    a.pipeline.start();
    await a.feed(batch({ key: true, data: entry() }));
    expect(a.lastPhase()).toEqual(["hata", MESSAGES.noDecoder, false]);
    a.pipeline.teardown();
    const b = setup({ supported: () => false });
    b.pipeline.start();
    await b.feed(batch({ key: true, data: entry() }));
    expect(b.queries.length).toBe(3);
    expect(b.lastPhase()).toEqual(["hata", MESSAGES.noFormat, false]);
    b.pipeline.teardown();
  });

  test("a poll failing once shows nothing; failing for 3 s shows the poll message; recovery asks for a key", async () => {
    const t = setup();
    t.pipeline.start();
    await t.feed(new Error("x"));
    await t.feed(new Uint8Array(0));
    expect(t.phases.map((p) => p[0])).toEqual(["video-bekliyor"]);
    await t.feed(new Error("x"));
    t.advance(3000);
    await t.feed(new Error("x"));
    expect(t.lastPhase()).toEqual(["hata", MESSAGES.poll, false]);
    const before = t.keyRequests.length;
    t.advance(10);
    await t.feed(new Uint8Array(0));
    expect(t.keyRequests.length).toBe(before + 1);
    t.pipeline.teardown();
  });

  test("the watchdog fires after 12 s without a picture and Yeniden dene goes back to waiting", async () => {
    const t = setup();
    t.pipeline.start();
    t.advance(11_999);
    t.tick();
    expect(t.lastPhase()[0]).toBe("video-bekliyor");
    t.advance(1);
    t.tick();
    expect(t.lastPhase()).toEqual(["hata", MESSAGES.watchdog, true]);
    t.pipeline.retry();
    expect(t.lastPhase()).toEqual(["video-bekliyor", null, false]);
    t.pipeline.teardown();
  });

  test("after a host stop, an entry point within 1.5 s is skipped and a later one resumes", async () => {
    const t = setup();
    t.pipeline.start();
    await t.feed(batch({ key: true, data: entry() }));
    t.pipeline.hostStopped();
    expect(t.lastPhase()).toEqual(["hata", MESSAGES.stopped, false]);
    const chunks = () => t.decoders.reduce((n, d) => n + d.chunks.length, 0);
    const before = chunks();
    t.advance(1000);
    await t.feed(batch({ key: true, data: entry() }));
    expect(chunks()).toBe(before);
    t.advance(600);
    await t.feed(batch({ key: true, data: entry() }));
    expect(chunks()).toBe(before + 1);
    expect(t.pipeline.state.stopped).toBe(false);
    t.pipeline.teardown();
  });

  test("a batch whose second header has flag 2 yields only its first frame", async () => {
    const t = setup();
    t.pipeline.start();
    const b = batch({ key: true, data: entry() }, { key: false, data: delta() });
    b[1 + 5 + entry().length] = 2;
    await t.feed(b);
    expect(t.decoders[0].chunks.length).toBe(1);
    t.pipeline.teardown();
  });
});
