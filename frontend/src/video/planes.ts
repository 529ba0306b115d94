// Decoded pictures drawn through WebGL: the decoder's own Y, U and V planes are copied out as they
// are (no conversion by the engine), uploaded as one-channel textures and turned into RGB by a
// fragment shader. Converting each pixel on the CPU (the engine's own conversion, or a 2D canvas
// drawing a frame object) costs tens to hundreds of milliseconds for a 1920 × 1080 picture on a
// machine without a graphics card; the shader does it in a few.

// The layouts of decoder output the shader reads: planes and their subsampling.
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

// Y'CbCr → R'G'B' as offsets and a 3 × 3 matrix (column-major, as WebGL takes it), from samples in
// 0…1: rgb = M · (yuv − offset).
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

const VERTEX = `
attribute vec2 at;
varying vec2 uv;
void main() {
  uv = vec2((at.x + 1.0) * 0.5, (1.0 - at.y) * 0.5);
  gl_Position = vec4(at, 0.0, 1.0);
}`;

// Three one-channel planes, or (NV12) a luma plane and an interleaved chroma plane; a one-channel
// WebGL 1 texture carries its sample in r, g and b, a two-channel one its second sample in a.
const FRAGMENT = `
precision mediump float;
varying vec2 uv;
uniform sampler2D py;
uniform sampler2D pu;
uniform sampler2D pv;
uniform bool interleaved;
uniform bool twoChannelInAlpha;
uniform vec3 offset;
uniform mat3 m;
void main() {
  float y = texture2D(py, uv).r;
  vec2 c;
  if (interleaved) {
    vec4 s = texture2D(pu, uv);
    c = vec2(s.r, twoChannelInAlpha ? s.a : s.g);
  } else {
    c = vec2(texture2D(pu, uv).r, texture2D(pv, uv).r);
  }
  gl_FragColor = vec4(clamp(m * (vec3(y, c) - offset), 0.0, 1.0), 1.0);
}`;

// A whole frame as the engine hands it to a texture (for pictures without a plane copy).
const FRAGMENT_RGB = `
precision mediump float;
varying vec2 uv;
uniform sampler2D rgb;
void main() {
  gl_FragColor = vec4(texture2D(rgb, uv).rgb, 1.0);
}`;

type GL = WebGLRenderingContext | WebGL2RenderingContext;

function isGl2(gl: GL): gl is WebGL2RenderingContext {
  return typeof WebGL2RenderingContext !== "undefined" && gl instanceof WebGL2RenderingContext;
}

function program(gl: GL, fragment: string): WebGLProgram {
  const compile = (type: number, src: string) => {
    const s = gl.createShader(type);
    if (!s) throw new Error("no shader");
    gl.shaderSource(s, src);
    gl.compileShader(s);
    if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(s) ?? "shader");
    return s;
  };
  const p = gl.createProgram();
  if (!p) throw new Error("no program");
  gl.attachShader(p, compile(gl.VERTEX_SHADER, VERTEX));
  gl.attachShader(p, compile(gl.FRAGMENT_SHADER, fragment));
  gl.bindAttribLocation(p, 0, "at");
  gl.linkProgram(p);
  if (!gl.getProgramParameter(p, gl.LINK_STATUS)) throw new Error(gl.getProgramInfoLog(p) ?? "link");
  return p;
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

export class PlaneRenderer {
  private readonly gl2: boolean;
  private readonly yuv: WebGLProgram;
  private readonly rgb: WebGLProgram;
  private readonly textures: WebGLTexture[];
  // Each texture's size and layout as last allocated, so later pictures only replace the pixels.
  private readonly shapes: string[] = ["", "", "", ""];
  private readonly uniforms: Record<string, WebGLUniformLocation | null>;

  private constructor(private readonly gl: GL) {
    this.gl2 = isGl2(gl);
    this.yuv = program(gl, FRAGMENT);
    this.rgb = program(gl, FRAGMENT_RGB);
    const quad = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, quad);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
    gl.enableVertexAttribArray(0);
    gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
    this.textures = [0, 1, 2, 3].map((unit) => {
      const t = gl.createTexture();
      if (!t) throw new Error("no texture");
      gl.activeTexture(gl.TEXTURE0 + unit);
      gl.bindTexture(gl.TEXTURE_2D, t);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
      return t;
    });
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    gl.disable(gl.DEPTH_TEST);
    gl.disable(gl.BLEND);
    const u = (name: string) => gl.getUniformLocation(this.yuv, name);
    this.uniforms = {
      py: u("py"),
      pu: u("pu"),
      pv: u("pv"),
      interleaved: u("interleaved"),
      twoChannelInAlpha: u("twoChannelInAlpha"),
      offset: u("offset"),
      m: u("m"),
      rgb: gl.getUniformLocation(this.rgb, "rgb"),
    };
  }

  // A renderer on the context, or null when its shaders do not build there.
  static create(gl: GL): PlaneRenderer | null {
    try {
      return new PlaneRenderer(gl);
    } catch {
      return null;
    }
  }

  get lost(): boolean {
    return this.gl.isContextLost();
  }

  // Whether the shader reads this picture's layout.
  static reads(format: string | null | undefined): boolean {
    return !!format && format in PLANE_FORMATS;
  }

  // Draws the planes over the whole drawing buffer; false when the layout cannot be uploaded here.
  drawPlanes(p: PlanePicture, width: number, height: number): boolean {
    const gl = this.gl;
    const format = PLANE_FORMATS[p.format];
    if (!format || p.layout.length < format.planes.length) return false;
    for (let i = 0; i < format.planes.length; i++) {
      const { sx, sy, channels } = format.planes[i];
      const w = Math.ceil(p.width / sx);
      const h = Math.ceil(p.height / sy);
      const { offset, stride } = p.layout[i];
      // WebGL 1 has no row length: its planes must be packed.
      if (!this.gl2 && stride !== w * channels) return false;
      if (offset + stride * (h - 1) + w * channels > p.data.length) return false;
      this.upload(i, w, h, channels, stride / channels, p.data.subarray(offset));
    }
    gl.useProgram(this.yuv);
    gl.uniform1i(this.uniforms.py, 0);
    gl.uniform1i(this.uniforms.pu, 1);
    gl.uniform1i(this.uniforms.pv, format.planes.length === 2 ? 1 : 2);
    gl.uniform1i(this.uniforms.interleaved, format.planes.length === 2 ? 1 : 0);
    gl.uniform1i(this.uniforms.twoChannelInAlpha, this.gl2 ? 0 : 1);
    const c = colourMatrix(p.colour);
    gl.uniform3fv(this.uniforms.offset, c.offset);
    gl.uniformMatrix3fv(this.uniforms.m, false, c.m);
    this.quad(width, height);
    return true;
  }

  // Draws a frame object as the engine uploads it (its own conversion) over the drawing buffer.
  drawFrame(frame: TexImageSource, width: number, height: number): void {
    const gl = this.gl;
    gl.activeTexture(gl.TEXTURE3);
    gl.bindTexture(gl.TEXTURE_2D, this.textures[3]);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, frame);
    this.shapes[3] = "";
    gl.useProgram(this.rgb);
    gl.uniform1i(this.uniforms.rgb, 3);
    this.quad(width, height);
  }

  private quad(width: number, height: number): void {
    const gl = this.gl;
    gl.viewport(0, 0, width, height);
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
  }

  private upload(unit: number, w: number, h: number, channels: 1 | 2, rowLength: number, pixels: Uint8Array): void {
    const gl = this.gl;
    gl.activeTexture(gl.TEXTURE0 + unit);
    gl.bindTexture(gl.TEXTURE_2D, this.textures[unit]);
    let internal: number;
    let format: number;
    if (this.gl2) {
      const g = gl as WebGL2RenderingContext;
      internal = channels === 1 ? g.R8 : g.RG8;
      format = channels === 1 ? g.RED : g.RG;
      g.pixelStorei(g.UNPACK_ROW_LENGTH, rowLength);
    } else {
      internal = format = channels === 1 ? gl.LUMINANCE : gl.LUMINANCE_ALPHA;
    }
    const shape = `${w}x${h}x${channels}`;
    if (this.shapes[unit] !== shape) {
      gl.texImage2D(gl.TEXTURE_2D, 0, internal, w, h, 0, format, gl.UNSIGNED_BYTE, pixels);
      this.shapes[unit] = shape;
    } else {
      gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, w, h, format, gl.UNSIGNED_BYTE, pixels);
    }
    if (this.gl2) (gl as WebGL2RenderingContext).pixelStorei((gl as WebGL2RenderingContext).UNPACK_ROW_LENGTH, 0);
  }
}

// The shader's conversion on the CPU, for a canvas without WebGL: the planes into RGBA pixels (w ×
// h × 4 bytes, alpha opaque), with the same matrix, so both ways show the same colours. Integer
// arithmetic with 16 fractional bits; chroma taken from the sample covering each pixel.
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
