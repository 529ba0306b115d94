// The host's pointer drawn apart from the video: its shapes, images and positions.

export interface ShapeInfo {
  id: number;
  width: number;
  height: number;
  hotX: number;
  hotY: number;
  scale: number;
}

export interface RemotePos {
  x: number;
  y: number;
  visible: boolean;
  shape: number;
}

const LIMIT = 256;
export const LOCAL_VALID_MS = 250;

export function decodeBase64(text: string): Uint8Array | null {
  try {
    const bin = atob(text);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  } catch {
    return null;
  }
}

export class CursorModel {
  shapes = new Map<number, ShapeInfo>();
  images = new Map<number, { width: number; height: number; rgba: Uint8Array }>();
  remote: RemotePos | null = null;
  local: { x: number; y: number; time: number } | null = null;

  clear(): void {
    this.shapes.clear();
    this.images.clear();
    this.remote = null;
    this.local = null;
  }

  // True when the shape was taken.
  addShape(s: { id: unknown; width: unknown; height: unknown; hot_x: unknown; hot_y: unknown; scale: unknown; rgba: unknown }): boolean {
    const id = Number(s.id);
    const width = Number(s.width);
    const height = Number(s.height);
    if (!(id > 0) || !Number.isInteger(width) || !Number.isInteger(height) || width < 1 || height < 1 || width > 256 || height > 256) return false;
    if (typeof s.rgba !== "string") return false;
    const rgba = decodeBase64(s.rgba);
    if (!rgba || rgba.length !== width * height * 4) return false;
    const scale = typeof s.scale === "number" && Number.isFinite(s.scale) ? s.scale : 1;
    this.shapes.delete(id);
    this.images.delete(id);
    this.shapes.set(id, { id, width, height, hotX: Number(s.hot_x) || 0, hotY: Number(s.hot_y) || 0, scale });
    this.images.set(id, { width, height, rgba });
    while (this.shapes.size > LIMIT) this.shapes.delete(this.shapes.keys().next().value as number);
    while (this.images.size > LIMIT) this.images.delete(this.images.keys().next().value as number);
    return true;
  }

  setRemote(p: { x: unknown; y: unknown; visible: unknown; shape: unknown }): boolean {
    const x = Number(p.x);
    const y = Number(p.y);
    const visible = p.visible === true;
    if (visible && !(Number.isFinite(x) && Number.isFinite(y) && x >= 0 && x <= 1 && y >= 0 && y <= 1)) return false;
    this.remote = { x, y, visible, shape: Number(p.shape) };
    return true;
  }

  // Where to draw which shape now, or nothing.
  view(now: number): { x: number; y: number; shape: ShapeInfo } | null {
    if (!this.remote || !this.remote.visible) return null;
    const shape = this.shapes.get(this.remote.shape);
    if (!shape) return null;
    if (this.local && now - this.local.time < LOCAL_VALID_MS) return { x: this.local.x, y: this.local.y, shape };
    return { x: this.remote.x, y: this.remote.y, shape };
  }
}
