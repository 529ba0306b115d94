import { describe, expect, test, vi } from "vitest";
import { CanvasPainter, type CopyablePicture, type PaintTarget, type RgbaCopy } from "../src/video/painter";

// A canvas that records what reaches it: frames drawn as they are, pixel buffers put, resizes;
// with `frames`, the painter's turns are run by the test (`tick`).
function target({ frames = false } = {}) {
  const log: string[] = [];
  const due: (() => void)[] = [];
  const t: PaintTarget & { log: string[]; buffers: number; painted: (ms: number) => void; paints: number; tick: () => Promise<void> } = {
    width: 0,
    height: 0,
    log,
    buffers: 0,
    paints: 0,
    painted: () => {
      t.paints++;
    },
    nextFrame: frames ? (fn) => due.push(fn) : undefined,
    tick: async () => {
      for (const fn of due.splice(0)) fn();
      await new Promise((r) => setTimeout(r, 0));
    },
    resized: () => log.push(`resize ${t.width}x${t.height}`),
    drawFrame: (p) => log.push(`draw ${p.timestamp}`),
    newPixels: (w, h) => {
      t.buffers++;
      return { data: new Uint8ClampedArray(w * h * 4) };
    },
    putPixels: (px) => log.push(`put ${px.data[0]}`),
  };
  return t;
}

interface FakeOptions {
  format?: string | null;
  // What allocationSize answers for an RGBA copy: "rgba" (the engine converts), "native" (it
  // ignores the target format), "throws".
  size?: "rgba" | "native" | "throws";
  copy?: "ok" | "rejects";
  visible?: { width: number; height: number };
  w?: number;
  h?: number;
  // Whether the frame copies its planes out as they are (a copy without a target format): an
  // I420 picture of one colour, Y 63, U 102, V 240 (in BT.709 limited range pure red); without,
  // the frame refuses that copy.
  planes?: boolean;
  colorSpace?: { matrix: string; fullRange: boolean };
}

// A decoded frame whose copy writes its timestamp into the first byte, with a count of the frame
// objects still open (the caller's and every clone).
function frames() {
  let open = 0;
  const copies: RgbaCopy[] = [];
  const planeCopies: number[] = [];
  const make = (timestamp: number, o: FakeOptions = {}): CopyablePicture & { closed: boolean } => {
    const w = o.w ?? 64;
    const h = o.h ?? 32;
    open++;
    const p = {
      displayWidth: w,
      displayHeight: h,
      timestamp,
      format: o.format === undefined ? "I420" : o.format,
      visibleRect: o.visible ?? { width: w, height: h },
      closed: false,
      close() {
        if (!p.closed) open--;
        p.closed = true;
      },
      clone: () => make(timestamp, o),
      colorSpace: o.colorSpace ?? null,
      allocationSize(opts?: RgbaCopy) {
        if (!opts) {
          if (!o.planes) throw new Error("NotSupportedError");
          return (w * h * 3) / 2;
        }
        if (o.size === "throws") throw new Error("NotSupportedError");
        return o.size === "native" ? (w * h * 3) / 2 : opts.format === "RGBA" ? w * h * 4 : 0;
      },
      async copyTo(dest: Uint8Array | Uint8ClampedArray, opts?: RgbaCopy) {
        if (p.closed) throw new Error("InvalidStateError");
        if (!opts) {
          if (!o.planes) throw new Error("NotSupportedError");
          planeCopies.push(dest.length);
          dest.fill(63, 0, w * h);
          dest.fill(102, w * h, (w * h * 5) / 4);
          dest.fill(240, (w * h * 5) / 4);
          return [
            { offset: 0, stride: w },
            { offset: w * h, stride: w / 2 },
            { offset: (w * h * 5) / 4, stride: w / 2 },
          ];
        }
        copies.push(opts);
        if (o.copy === "rejects") throw new Error("NotSupportedError");
        dest[0] = timestamp;
        return [{ offset: 0, stride: w * 4 }];
      },
    };
    return p;
  };
  return { make, copies, planeCopies, open: () => open };
}

describe("canvas painter", () => {
  test("a picture the engine converts is copied as RGBA and put on the canvas, after the caller closed its own", async () => {
    const t = target();
    const f = frames();
    const painter = new CanvasPainter(t);
    const p = f.make(7);
    painter.draw(p);
    p.close();
    await painter.idle;
    expect(t.log).toEqual(["resize 64x32", "put 7"]);
    expect(f.copies).toEqual([{ format: "RGBA", colorSpace: "srgb" }]);
    expect(f.open()).toBe(0);
  });

  test.each([
    ["the engine ignores the target format", { size: "native" } as FakeOptions],
    ["the engine refuses the size query", { size: "throws" } as FakeOptions],
    ["an RGB picture", { format: "BGRA" } as FakeOptions],
    ["a picture without a known layout", { format: null } as FakeOptions],
    ["a picture shown at another size than its visible area", { visible: { width: 60, height: 32 } } as FakeOptions],
  ])("%s: drawn as it is", async (_name, o) => {
    const t = target();
    const f = frames();
    const painter = new CanvasPainter(t);
    const p = f.make(3, o);
    painter.draw(p);
    p.close();
    await painter.idle;
    expect(t.log).toEqual(["resize 64x32", "draw 3"]);
    expect(f.copies).toEqual([]);
    expect(f.open()).toBe(0);
  });

  test("a canvas readied for the host's size takes the first picture without a new buffer or a resize; a later size still resizes", async () => {
    const t = target();
    const f = frames();
    const painter = new CanvasPainter(t);
    painter.prepare(64, 32);
    expect(t.log).toEqual(["resize 64x32", "put 0"]);
    expect(t.buffers).toBe(1);
    const first = f.make(7);
    painter.draw(first);
    first.close();
    await painter.idle;
    expect(t.log).toEqual(["resize 64x32", "put 0", "put 7"]);
    expect(t.buffers).toBe(1);
    // Once a picture has come, the pictures decide the size.
    painter.prepare(128, 64);
    expect(t.log).toHaveLength(3);
    const smaller = f.make(8, { w: 32, h: 16 });
    painter.draw(smaller);
    smaller.close();
    await painter.idle;
    expect(t.log.slice(3)).toEqual(["resize 32x16", "put 8"]);
    expect(t.buffers).toBe(2);
    expect(f.open()).toBe(0);
  });

  test.each([
    [0, 32],
    [64, 0],
    [Number.NaN, 32],
  ])("a size of %s x %s readies nothing", (w, h) => {
    const t = target();
    new CanvasPainter(t).prepare(w, h);
    expect(t.log).toEqual([]);
    expect(t.buffers).toBe(0);
  });

  test.each([
    ["converts frames itself", { size: "rgba" } as FakeOptions | "none" | "throws", true],
    ["ignores the target format", { size: "native" } as FakeOptions, false],
    ["refuses the size query", { size: "throws" } as FakeOptions, false],
    ["has no video frames", "none", false],
    ["cannot make one", "throws", false],
  ])("an engine that %s: asked once per page, its frame closed", async (_name, o, expected) => {
    vi.resetModules();
    const { engineConvertsFrames } = await import("../src/video/painter");
    const f = frames();
    let asked = 0;
    const maker = (_planes: Uint8Array, w: number, h: number) => {
      asked++;
      if (o === "none") return null;
      if (o === "throws") throw new Error("TypeError");
      return f.make(0, { ...(o as FakeOptions), w, h });
    };
    expect(engineConvertsFrames(maker)).toBe(expected);
    expect(engineConvertsFrames(maker)).toBe(expected);
    expect(asked).toBe(1);
    expect(f.open()).toBe(0);
  });

  test("an engine without frame copies (plain pictures) gets the frame drawn", async () => {
    const t = target();
    const painter = new CanvasPainter(t);
    painter.draw({ displayWidth: 20, displayHeight: 10, timestamp: 1, close: () => {} });
    await painter.idle;
    expect(t.log).toEqual(["resize 20x10", "draw 1"]);
  });

  test("a failed copy draws that picture and every later one directly", async () => {
    const t = target();
    const f = frames();
    const painter = new CanvasPainter(t);
    const a = f.make(1, { copy: "rejects" });
    painter.draw(a);
    a.close();
    await painter.idle;
    const b = f.make(2);
    painter.draw(b);
    b.close();
    await painter.idle;
    expect(t.log).toEqual(["resize 64x32", "draw 1", "draw 2"]);
    expect(f.copies).toHaveLength(1);
    expect(f.open()).toBe(0);
  });

  test("pictures reach the canvas in their order, a size change with its own picture", async () => {
    const t = target({ frames: true });
    const f = frames();
    const painter = new CanvasPainter(t);
    const pictures = [
      f.make(1),
      f.make(2),
      f.make(3, { w: 128, h: 64 }),
      f.make(4, { w: 128, h: 64, format: "BGRA" }),
      f.make(5, { w: 128, h: 64 }),
    ];
    for (const p of pictures) {
      painter.draw(p);
      p.close();
      await t.tick();
    }
    await painter.idle;
    expect(t.log).toEqual(["resize 64x32", "put 1", "put 2", "resize 128x64", "put 3", "draw 4", "put 5"]);
    // One pixel buffer per picture size, reused while the size stays.
    expect(t.buffers).toBe(2);
    expect(t.paints).toBe(5);
    expect(painter.droppedPictures).toBe(0);
    expect(f.open()).toBe(0);
  });

  test.each([
    ["BT.709 limited range, as the host writes it (named)", { matrix: "bt709", fullRange: false }, [255, 0, 0]],
    ["a picture that names no matrix: the host's BT.709 limited range", undefined, [255, 0, 0]],
    ["BT.601 limited range", { matrix: "smpte170m", fullRange: false }, [233, 0, 2]],
  ])("an engine that cannot convert: copied planes are converted on the page into one reused buffer: %s", async (_name, colorSpace, rgb) => {
    const t = target();
    const f = frames();
    const pixels: number[][] = [];
    const ways: string[] = [];
    t.putPixels = (px) => pixels.push(Array.from(px.data.slice(0, 4)));
    t.drawingWith = (way) => ways.push(way);
    const painter = new CanvasPainter(t);
    for (const ts of [1, 2]) {
      const p = f.make(ts, { planes: true, size: "native", colorSpace });
      painter.draw(p);
      p.close();
      await painter.idle;
    }
    expect(f.copies).toEqual([]);
    expect(ways).toEqual(["planes"]);
    expect(f.planeCopies).toEqual([64 * 32 * 1.5, 64 * 32 * 1.5]);
    expect(t.buffers).toBe(1);
    expect(pixels).toHaveLength(2);
    for (const px of pixels) {
      px.slice(0, 3).forEach((c, i) => expect(Math.abs(c - rgb[i])).toBeLessThanOrEqual(3));
      expect(px[3]).toBe(255);
    }
    expect(f.open()).toBe(0);
  });

  test("pictures that arrive before the painter's next turn: only the newest is drawn, the others are closed", async () => {
    const t = target({ frames: true });
    const f = frames();
    const painter = new CanvasPainter(t);
    for (const ts of [1, 2, 3]) {
      const p = f.make(ts);
      painter.draw(p);
      p.close();
    }
    expect(t.log).toEqual([]);
    // Two more arrive while the newest one is being drawn: they wait for the next frame.
    await t.tick();
    for (const ts of [4, 5]) {
      const p = f.make(ts);
      painter.draw(p);
      p.close();
    }
    await t.tick();
    await painter.idle;
    expect(t.log).toEqual(["resize 64x32", "put 3", "put 5"]);
    expect(painter.droppedPictures).toBe(3);
    expect(f.open()).toBe(0);
  });
});
