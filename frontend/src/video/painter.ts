// Puts decoded pictures on the remote view's canvas, each at the origin at its own size.
//
// A browser that renders without a graphics card draws a video frame object on a 2D canvas through
// a colour-managed conversion of every pixel: tens of milliseconds for a 1920 × 1080 picture (up
// to hundreds on a busy machine), on the page's only thread, so every picture and every poll
// behind it waits. Where the browser converts a frame to RGBA itself (the frame's copy with a
// target format), the picture is copied into a reused pixel buffer, a few milliseconds, and put
// on the canvas. Elsewhere, and after a copy has failed once, the frame is drawn as it is.
import type { DecodedPicture } from "./pipeline";

// The parts of a decoded video frame the copy needs; all optional, since an engine may lack them.
export interface CopyablePicture extends DecodedPicture {
  readonly format?: string | null;
  readonly visibleRect?: { width: number; height: number } | null;
  clone?(): CopyablePicture;
  allocationSize?(options: RgbaCopy): number;
  copyTo?(destination: Uint8ClampedArray, options: RgbaCopy): Promise<unknown>;
}

export interface RgbaCopy {
  format: "RGBA";
  colorSpace: "srgb";
}

// The canvas side, as the view provides it.
export interface PaintTarget {
  width: number;
  height: number;
  // Called after the canvas took a new size (the cursor overlay follows it).
  resized(): void;
  drawFrame(picture: DecodedPicture): void;
  newPixels(width: number, height: number): { data: Uint8ClampedArray };
  putPixels(pixels: { data: Uint8ClampedArray }): void;
}

const RGBA: RgbaCopy = { format: "RGBA", colorSpace: "srgb" };

// Planar and semi-planar layouts of decoders; a copy is only trusted from these, since an engine
// that ignores the target format would hand their bytes over unconverted, which the size shows.
const YUV_FORMATS = new Set(["I420", "I422", "I444", "NV12"]);

function copyable(p: CopyablePicture): boolean {
  if (typeof p.copyTo !== "function" || typeof p.clone !== "function" || typeof p.allocationSize !== "function") {
    return false;
  }
  if (!p.format || !YUV_FORMATS.has(p.format)) return false;
  const rect = p.visibleRect;
  // The copy takes the visible area; a picture shown at another size is drawn (and scaled) instead.
  if (!rect || rect.width !== p.displayWidth || rect.height !== p.displayHeight) return false;
  try {
    return p.allocationSize(RGBA) === p.displayWidth * p.displayHeight * 4;
  } catch {
    return false;
  }
}

export class CanvasPainter {
  private copies = true;
  private queued = 0;
  private chain: Promise<void> = Promise.resolve();
  private pixels: { data: Uint8ClampedArray } | null = null;
  private pixelsWidth = 0;
  private pixelsHeight = 0;

  constructor(private readonly target: PaintTarget) {}

  // Takes the picture for the canvas. The caller may close its picture as soon as this returns:
  // a copy still to be made works on a clone of its own.
  draw(picture: CopyablePicture): void {
    const copy = this.copies && copyable(picture);
    // Pictures are put on the canvas in their order: one that arrives while copies are pending
    // waits behind them, whichever way it is drawn.
    if (!copy && this.queued === 0) {
      this.drawFrame(picture);
      return;
    }
    let own: CopyablePicture;
    try {
      own = picture.clone!();
    } catch {
      this.drawFrame(picture);
      return;
    }
    this.queued++;
    this.chain = this.chain
      .then(() => (copy && this.copies ? this.copyOut(own) : this.drawFrame(own)))
      .catch(() => {})
      .finally(() => {
        this.queued--;
        try {
          own.close();
        } catch {
          // Already closed.
        }
      });
  }

  // Resolves when every picture taken so far is on the canvas (for tests).
  get idle(): Promise<void> {
    return this.chain;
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

  private async copyOut(picture: CopyablePicture): Promise<void> {
    const w = picture.displayWidth;
    const h = picture.displayHeight;
    if (!this.pixels || this.pixelsWidth !== w || this.pixelsHeight !== h) {
      this.pixels = this.target.newPixels(w, h);
      this.pixelsWidth = w;
      this.pixelsHeight = h;
    }
    const pixels = this.pixels;
    try {
      await picture.copyTo!(pixels.data, RGBA);
    } catch {
      // This engine cannot convert after all: draw this picture and every later one directly.
      this.copies = false;
      this.drawFrame(picture);
      return;
    }
    this.size(w, h);
    this.target.putPixels(pixels);
  }
}
