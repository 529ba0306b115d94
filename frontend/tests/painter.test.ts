import { describe, expect, test } from "vitest";
import { CanvasPainter, type CopyablePicture, type PaintTarget, type RgbaCopy } from "../src/video/painter";

// A canvas that records what reaches it: frames drawn as they are, pixel buffers put, resizes.
function target() {
  const log: string[] = [];
  const t: PaintTarget & { log: string[]; buffers: number } = {
    width: 0,
    height: 0,
    log,
    buffers: 0,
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
}

// A decoded frame whose copy writes its timestamp into the first byte, with a count of the frame
// objects still open (the caller's and every clone).
function frames() {
  let open = 0;
  const copies: RgbaCopy[] = [];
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
      allocationSize(opts: RgbaCopy) {
        if (o.size === "throws") throw new Error("NotSupportedError");
        return o.size === "native" ? (w * h * 3) / 2 : opts.format === "RGBA" ? w * h * 4 : 0;
      },
      async copyTo(dest: Uint8ClampedArray, opts: RgbaCopy) {
        copies.push(opts);
        if (p.closed) throw new Error("InvalidStateError");
        if (o.copy === "rejects") throw new Error("NotSupportedError");
        dest[0] = timestamp;
        return [{ offset: 0, stride: w * 4 }];
      },
    };
    return p;
  };
  return { make, copies, open: () => open };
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
  ])("%s: drawn as it is, at once", (_name, o) => {
    const t = target();
    const f = frames();
    const painter = new CanvasPainter(t);
    const p = f.make(3, o);
    painter.draw(p);
    expect(t.log).toEqual(["resize 64x32", "draw 3"]);
    expect(f.copies).toEqual([]);
    p.close();
    expect(f.open()).toBe(0);
  });

  test("an engine without frame copies (plain pictures) gets the frame drawn", () => {
    const t = target();
    const painter = new CanvasPainter(t);
    painter.draw({ displayWidth: 20, displayHeight: 10, timestamp: 1, close: () => {} });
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
    const t = target();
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
    }
    await painter.idle;
    expect(t.log).toEqual(["resize 64x32", "put 1", "put 2", "resize 128x64", "put 3", "draw 4", "put 5"]);
    // One pixel buffer per picture size, reused while the size stays.
    expect(t.buffers).toBe(2);
    expect(f.open()).toBe(0);
  });
});
