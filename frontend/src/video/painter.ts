// Puts decoded pictures on the remote view's canvas, each at the origin at its own size.
//
// A picture that arrives while the one before is still being drawn waits; a newer one replaces it
// (and it is closed unseen), so a slow draw drops stale pictures instead of building a queue that
// delays every later one.
//
// A browser that renders without a graphics card draws a video frame object on a 2D canvas through
// a colour-managed conversion of every pixel: tens of milliseconds for a 1920 × 1080 picture (up
// to hundreds on a busy machine), on the page's only thread. Where the browser converts a frame to
// RGBA itself (the frame's copy with a target format), the picture is copied into a reused pixel
// buffer and put on the canvas. Where it cannot, the decoder's planes are copied out as they are
// into a reused buffer and converted on the page (planes.ts). Elsewhere, and after both copies
// have failed once, the frame is drawn as it is.
import type { DecodedPicture } from "./picture";
import { PLANE_FORMATS, planesToRgba, type PictureColour, type PlaneLayout, type PlanePicture } from "./planes";

// The parts of a decoded video frame the copy needs; all optional, since an engine may lack them.
export interface CopyablePicture extends DecodedPicture {
  readonly format?: string | null;
  readonly visibleRect?: { width: number; height: number } | null;
  readonly colorSpace?: PictureColour | null;
  clone?(): CopyablePicture;
  allocationSize?(options?: RgbaCopy): number;
  copyTo?(destination: Uint8Array | Uint8ClampedArray, options?: RgbaCopy): Promise<unknown>;
}

export interface RgbaCopy {
  format: "RGBA";
  colorSpace: "srgb";
}

// The ways a picture reaches the canvas: the engine's RGBA copy, the page's own conversion of the
// planes, the frame object drawn as it is.
export type PaintWay = "rgba-copy" | "planes" | "frame";

// The canvas side, as the view provides it.
export interface PaintTarget {
  width: number;
  height: number;
  // Called after the canvas took a new size (the cursor overlay follows it).
  resized(): void;
  drawFrame(picture: DecodedPicture): void;
  newPixels(width: number, height: number): { data: Uint8ClampedArray };
  putPixels(pixels: { data: Uint8ClampedArray }): void;
  // Runs fn when the painter may start the next picture; by default once the current task is done.
  nextFrame?(fn: () => void): void;
  // Told when the way pictures are drawn changes (the first picture's way included).
  drawingWith?(way: PaintWay): void;
  // How long a picture took from its turn to its pixels on the canvas, in milliseconds.
  painted?(ms: number): void;
  now?(): number;
}

const RGBA: RgbaCopy = { format: "RGBA", colorSpace: "srgb" };

// Planar and semi-planar layouts of decoders; a copy is only trusted from these, since an engine
// that ignores the target format would hand their bytes over unconverted, which the size shows.
const YUV_FORMATS = new Set(["I420", "I422", "I444", "NV12"]);

// The copy takes the visible area; a picture shown at another size is drawn (and scaled) instead.
function shownAsVisible(p: CopyablePicture): boolean {
  const rect = p.visibleRect;
  return !!rect && rect.width === p.displayWidth && rect.height === p.displayHeight;
}

function copyable(p: CopyablePicture): boolean {
  if (typeof p.copyTo !== "function" || typeof p.allocationSize !== "function") return false;
  if (!p.format || !YUV_FORMATS.has(p.format) || !shownAsVisible(p)) return false;
  try {
    return p.allocationSize(RGBA) === p.displayWidth * p.displayHeight * 4;
  } catch {
    return false;
  }
}

function planesCopyable(p: CopyablePicture): boolean {
  if (typeof p.copyTo !== "function" || typeof p.allocationSize !== "function") return false;
  return !!p.format && p.format in PLANE_FORMATS && shownAsVisible(p);
}

function closeQuietly(p: DecodedPicture): void {
  try {
    p.close();
  } catch {
    // Already closed.
  }
}

export class CanvasPainter {
  private copies = true;
  private planeCopies = true;
  private pending: CopyablePicture | null = null;
  private busy = false;
  private waiters: (() => void)[] = [];
  private pixels: { data: Uint8ClampedArray } | null = null;
  private pixelsWidth = 0;
  private pixelsHeight = 0;
  private planeBuffer: Uint8Array | null = null;
  private dropped = 0;
  private way: PaintWay | null = null;

  constructor(private readonly target: PaintTarget) {}

  // Takes the picture for the canvas. The caller may close its picture as soon as this returns:
  // the painter works on a clone of its own.
  draw(picture: CopyablePicture): void {
    let own: CopyablePicture;
    try {
      own = typeof picture.clone === "function" ? picture.clone() : picture;
    } catch {
      return;
    }
    if (this.pending) {
      closeQuietly(this.pending);
      this.dropped++;
    }
    this.pending = own;
    this.schedule();
  }

  // Readies the canvas for pictures of `width` × `height` before the first comes (the host says
  // its screen's size when it admits the viewer): the pixel buffer is made, the canvas takes the
  // size and the buffer (black) is put on it once. The first picture then finds what later ones
  // reuse instead of allocating a full-size canvas and buffer itself, which takes several times a
  // later picture's drawing. Nothing is done once a picture has come.
  prepare(width: number, height: number): void {
    if (this.way !== null || this.busy || this.pending) return;
    if (!(width > 0) || !(height > 0)) return;
    try {
      const pixels = this.pixelBuffer(width, height);
      this.size(width, height);
      this.target.putPixels(pixels);
    } catch {
      // The first picture does it.
    }
  }

  // Pictures replaced by a newer one before their turn came.
  get droppedPictures(): number {
    return this.dropped;
  }

  // Resolves when every picture taken so far is on the canvas or dropped (for tests).
  get idle(): Promise<void> {
    if (!this.busy && !this.pending) return Promise.resolve();
    return new Promise((resolve) => this.waiters.push(resolve));
  }

  private schedule(): void {
    if (this.busy || !this.pending) return;
    this.busy = true;
    const run = () => {
      void this.paintPending();
    };
    if (this.target.nextFrame) this.target.nextFrame(run);
    else queueMicrotask(run);
  }

  private async paintPending(): Promise<void> {
    const picture = this.pending;
    this.pending = null;
    if (picture) {
      const now = this.target.now ?? (() => performance.now());
      const start = now();
      let way: PaintWay | null = null;
      try {
        way = await this.paint(picture);
      } catch {
        // A picture that cannot be drawn is skipped; the next one tries again.
      } finally {
        closeQuietly(picture);
      }
      if (way) {
        this.target.painted?.(now() - start);
        if (way !== this.way) {
          this.way = way;
          this.target.drawingWith?.(way);
        }
      }
    }
    this.busy = false;
    if (this.pending) {
      this.schedule();
      return;
    }
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) w();
  }

  private async paint(picture: CopyablePicture): Promise<PaintWay> {
    if (this.copies && copyable(picture) && (await this.copyOut(picture))) return "rgba-copy";
    if (this.planeCopies && planesCopyable(picture) && (await this.convertOut(picture))) return "planes";
    this.drawFrame(picture);
    return "frame";
  }

  // The picture's planes, copied as the decoder holds them into a buffer kept for the next one;
  // null when this engine cannot copy them out (it is not asked again).
  private async copyPlanes(picture: CopyablePicture): Promise<PlanePicture | null> {
    try {
      const size = picture.allocationSize!();
      if (!this.planeBuffer || this.planeBuffer.length !== size) this.planeBuffer = new Uint8Array(size);
      const layout = (await picture.copyTo!(this.planeBuffer)) as PlaneLayout[];
      if (!Array.isArray(layout)) throw new Error("no plane layout");
      const w = picture.displayWidth;
      const h = picture.displayHeight;
      return { format: picture.format!, width: w, height: h, data: this.planeBuffer, layout, colour: picture.colorSpace ?? null };
    } catch {
      this.planeCopies = false;
      return null;
    }
  }

  // Without WebGL: the planes converted on the page into a reused pixel buffer and put on the canvas.
  private async convertOut(picture: CopyablePicture): Promise<boolean> {
    const planes = await this.copyPlanes(picture);
    if (!planes) return false;
    const pixels = this.pixelBuffer(planes.width, planes.height);
    if (!planesToRgba(planes, pixels.data)) {
      this.planeCopies = false;
      return false;
    }
    this.size(planes.width, planes.height);
    this.target.putPixels(pixels);
    return true;
  }

  private pixelBuffer(w: number, h: number): { data: Uint8ClampedArray } {
    if (!this.pixels || this.pixelsWidth !== w || this.pixelsHeight !== h) {
      this.pixels = this.target.newPixels(w, h);
      this.pixelsWidth = w;
      this.pixelsHeight = h;
    }
    return this.pixels;
  }

  private size(width: number, height: number): void {
    if (this.target.width !== width || this.target.height !== height) {
      this.target.width = width;
      this.target.height = height;
      this.target.resized();
    }
  }

  private drawFrame(picture: DecodedPicture): void {
    this.size(picture.displayWidth, picture.displayHeight);
    this.target.drawFrame(picture);
  }

  private async copyOut(picture: CopyablePicture): Promise<boolean> {
    const pixels = this.pixelBuffer(picture.displayWidth, picture.displayHeight);
    try {
      await picture.copyTo!(pixels.data, RGBA);
    } catch {
      // This engine cannot convert after all: it is not asked again.
      this.copies = false;
      return false;
    }
    this.size(picture.displayWidth, picture.displayHeight);
    this.target.putPixels(pixels);
    return true;
  }
}

// A canvas of the page's own, for the warm-up below; null where there is none.
export type CanvasMaker = (width: number, height: number) => { putImageData(image: ImageData, x: number, y: number): void; createImageData(w: number, h: number): ImageData } | null;

function pageCanvas(width: number, height: number): ReturnType<CanvasMaker> {
  if (typeof document === "undefined") return null;
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  return canvas.getContext("2d");
}

// A frame of the page's own making, for the question below; null where the engine has none.
export type FrameMaker = (planes: Uint8Array, width: number, height: number) => CopyablePicture | null;

function pageFrame(planes: Uint8Array, width: number, height: number): CopyablePicture | null {
  if (typeof VideoFrame === "undefined") return null;
  return new VideoFrame(planes, { format: "I420", codedWidth: width, codedHeight: height, timestamp: 0 }) as unknown as CopyablePicture;
}

let convertsFrames: boolean | null = null;

// Whether this engine converts a frame to RGBA itself (Chromium does, WebKitGTK does not), asked
// once per page of a black 2 × 2 frame, as the painter asks each picture.
export function engineConvertsFrames(makeFrame: FrameMaker = pageFrame): boolean {
  if (convertsFrames !== null) return convertsFrames;
  let frame: CopyablePicture | null = null;
  try {
    frame = makeFrame(new Uint8Array([0, 0, 0, 0, 128, 128]), 2, 2);
    convertsFrames = !!frame && copyable(frame);
  } catch {
    convertsFrames = false;
  } finally {
    if (frame) closeQuietly(frame);
  }
  return convertsFrames;
}

// The first picture drawn costs several times what later ones do on an engine that converts the
// planes on the page (WebKitGTK): the script engine has not yet compiled the conversion, and the
// first large putImageData sets up what later ones reuse (about 100 ms each without a graphics
// card). Both are done here while a connect waits, on a canvas nobody sees: the conversion on a
// strip of black planes again and again, one strip per task, then one full-size put. The page has
// one thread, and a task of tens of milliseconds would hold up the connect's own answer, which
// often comes in that time. An engine that converts frames itself needs neither: its canvas is
// readied once the host has said its screen's size (CanvasPainter.prepare), and doing this work
// anyway only delays that answer (by about 100 ms in Chromium).
export function warmUpPainting(
  makeCanvas: CanvasMaker = pageCanvas,
  later: (fn: () => void) => void = (fn) => setTimeout(fn, 0),
  convertsItself: () => boolean = engineConvertsFrames,
): void {
  if (convertsItself()) return;
  const w = 1920;
  const h = 1080;
  const rows = 16;
  // About a quarter of a picture in all: loop enough for the compiler.
  let strips = 17;
  const planes: PlanePicture = {
    format: "I420",
    width: w,
    height: rows,
    data: new Uint8Array((w * rows * 3) / 2),
    layout: [
      { offset: 0, stride: w },
      { offset: w * rows, stride: w / 2 },
      { offset: (w * rows * 5) / 4, stride: w / 2 },
    ],
    colour: null,
  };
  const strip = new Uint8ClampedArray(w * rows * 4);
  const convert = () => {
    planesToRgba(planes, strip);
    if (--strips > 0) {
      later(convert);
      return;
    }
    later(() => {
      const ctx = makeCanvas(w, h);
      if (!ctx) return;
      const image = ctx.createImageData(w, h);
      // Opaque black, as a picture's pixels are.
      for (let i = 3; i < image.data.length; i += 4) image.data[i] = 255;
      ctx.putImageData(image, 0, 0);
    });
  };
  later(convert);
}
