// A decoded picture's own Y, U and V planes, copied out as the decoder holds them, turned into RGBA
// pixels on the page: for an engine that cannot convert a frame to RGBA itself and would otherwise
// draw the frame object through its slow colour-managed path (hundreds of milliseconds for a
// 1920 × 1080 picture on a busy machine without a graphics card).

// The layouts of decoder output the conversion reads: planes and their subsampling.
export interface PlaneFormat {
  // Per plane: divisor of the width and height, and the channels per sample (2: interleaved U, V).
  planes: { sx: number; sy: number; channels: 1 | 2 }[];
}

export const PLANE_FORMATS: Record<string, PlaneFormat> = {
  I420: { planes: [{ sx: 1, sy: 1, channels: 1 }, { sx: 2, sy: 2, channels: 1 }, { sx: 2, sy: 2, channels: 1 }] },
  I420A: { planes: [{ sx: 1, sy: 1, channels: 1 }, { sx: 2, sy: 2, channels: 1 }, { sx: 2, sy: 2, channels: 1 }] },
  I422: { planes: [{ sx: 1, sy: 1, channels: 1 }, { sx: 2, sy: 1, channels: 1 }, { sx: 2, sy: 1, channels: 1 }] },
  I444: { planes: [{ sx: 1, sy: 1, channels: 1 }, { sx: 1, sy: 1, channels: 1 }, { sx: 1, sy: 1, channels: 1 }] },
  NV12: { planes: [{ sx: 1, sy: 1, channels: 1 }, { sx: 2, sy: 2, channels: 2 }] },
};

// One plane's place in the copied bytes, as a frame's copy reports it.
export interface PlaneLayout {
  offset: number;
  stride: number;
}

// The matrix a picture's colours were written with. The host's encoder writes BT.709 with limited
// range (16–235) and says so in the stream; a picture that names nothing is taken as that.
export interface PictureColour {
  matrix?: string | null;
  fullRange?: boolean | null;
}

// Y'CbCr → R'G'B' as offsets and a 3 × 3 matrix (column-major), from samples in 0…1:
// rgb = M · (yuv − offset).
export function colourMatrix(colour: PictureColour | null | undefined): { offset: [number, number, number]; m: number[] } {
  const m = colour?.matrix;
  const bt601 = m === "smpte170m" || m === "bt470bg";
  const kr = bt601 ? 0.299 : 0.2126;
  const kb = bt601 ? 0.114 : 0.0722;
  const kg = 1 - kr - kb;
  const full = colour?.fullRange === true;
  const ys = full ? 1 : 255 / 219;
  const cs = full ? 1 : 255 / 224;
  const yo = full ? 0 : 16 / 255;
  const crR = 2 * (1 - kr) * cs;
  const cbB = 2 * (1 - kb) * cs;
  const cbG = (-2 * (1 - kb) * kb * cs) / kg;
  const crG = (-2 * (1 - kr) * kr * cs) / kg;
  // Columns: the Y, U (Cb) and V (Cr) contributions to R, G, B.
  return { offset: [yo, 128 / 255, 128 / 255], m: [ys, ys, ys, 0, cbG, cbB, crR, crG, 0] };
}

// The planes of one picture, copied out of the decoder's frame.
export interface PlanePicture {
  format: string;
  width: number;
  height: number;
  data: Uint8Array;
  layout: PlaneLayout[];
  colour: PictureColour | null;
}

// The planes into RGBA pixels (w × h × 4 bytes, alpha opaque). Integer arithmetic with 16
// fractional bits; chroma taken from the sample covering each pixel. False when the planes do not
// fit the layout the format has.
export function planesToRgba(p: PlanePicture, out: Uint8ClampedArray): boolean {
  const format = PLANE_FORMATS[p.format];
  if (!format || p.layout.length < format.planes.length) return false;
  const w = p.width;
  const h = p.height;
  if (out.length < w * h * 4) return false;
  for (let i = 0; i < format.planes.length; i++) {
    const { sx, sy, channels } = format.planes[i];
    const pw = Math.ceil(w / sx);
    const ph = Math.ceil(h / sy);
    if (p.layout[i].offset + p.layout[i].stride * (ph - 1) + pw * channels > p.data.length) return false;
  }
  const { offset, m } = colourMatrix(p.colour);
  const F = 65536;
  const ky = Math.round(m[0] * F);
  const kub = Math.round(m[5] * F);
  const kug = Math.round(m[4] * F);
  const kvr = Math.round(m[6] * F);
  const kvg = Math.round(m[7] * F);
  const y0 = Math.round(offset[0] * 255);
  const d = p.data;
  const interleaved = format.planes.length === 2;
  const cp = format.planes[1];
  const yl = p.layout[0];
  const ul = p.layout[1];
  const vl = interleaved ? p.layout[1] : p.layout[2];
  const step = interleaved ? 2 : 1;
  const vShift = interleaved ? 1 : 0;
  const xs = cp.sx === 2 ? 1 : 0;
  const ys = cp.sy === 2 ? 1 : 0;
  let o = 0;
  for (let y = 0; y < h; y++) {
    const yRow = yl.offset + y * yl.stride;
    const cy = y >> ys;
    const uRow = ul.offset + cy * ul.stride;
    const vRow = vl.offset + cy * vl.stride + vShift;
    for (let x = 0; x < w; x++) {
      const cx = (x >> xs) * step;
      const yy = (d[yRow + x] - y0) * ky;
      const u = d[uRow + cx] - 128;
      const v = d[vRow + cx] - 128;
      out[o] = (yy + kvr * v + 32768) >> 16;
      out[o + 1] = (yy + kug * u + kvg * v + 32768) >> 16;
      out[o + 2] = (yy + kub * u + 32768) >> 16;
      out[o + 3] = 255;
      o += 4;
    }
  }
  return true;
}
