// Where a pointer lies on the remote picture, which is fitted into the canvas's box with its
// aspect ratio kept and centred.

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface PicturePoint {
  x: number;
  y: number;
  inside: boolean;
}

export function fitRect(box: { width: number; height: number }, pictureW: number, pictureH: number) {
  if (!(pictureW > 0) || !(pictureH > 0) || !(box.width > 0) || !(box.height > 0)) return null;
  const scale = Math.min(box.width / pictureW, box.height / pictureH);
  const w = pictureW * scale;
  const h = pictureH * scale;
  return { x: (box.width - w) / 2, y: (box.height - h) / 2, width: w, height: h };
}

export function mapPointer(clientX: number, clientY: number, box: Box, pictureW: number, pictureH: number): PicturePoint | null {
  if (!Number.isFinite(clientX) || !Number.isFinite(clientY)) return null;
  const r = fitRect(box, pictureW, pictureH);
  if (!r || !(r.width > 0) || !(r.height > 0)) return null;
  const px = clientX - box.left - r.x;
  const py = clientY - box.top - r.y;
  const fx = px / r.width;
  const fy = py / r.height;
  if (!Number.isFinite(fx) || !Number.isFinite(fy)) return null;
  const inside = fx >= 0 && fx <= 1 && fy >= 0 && fy <= 1;
  return { x: Math.min(1, Math.max(0, fx)), y: Math.min(1, Math.max(0, fy)), inside };
}
