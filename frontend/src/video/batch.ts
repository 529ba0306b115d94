// The video poll's binary reply: byte 0xB2, then per frame a flag byte (1 = key frame), a 32-bit
// little-endian length and the frame's bytes.

export interface VideoFrame {
  key: boolean;
  data: Uint8Array;
}

export const BATCH_MAGIC = 0xb2;
const MAX_FRAMES = 256;
const MAX_FRAME_BYTES = 8 * 1024 * 1024;

// The frames of a reply; a malformed frame header ends the batch and keeps the frames before it.
// Frame data are views of `bytes`, never copies.
export function readVideoBatch(bytes: Uint8Array): VideoFrame[] {
  const frames: VideoFrame[] = [];
  if (bytes.length < 2 || bytes[0] !== BATCH_MAGIC) return frames;
  let at = 1;
  while (bytes.length - at >= 5 && frames.length < MAX_FRAMES) {
    const flag = bytes[at];
    const length = (bytes[at + 1] | (bytes[at + 2] << 8) | (bytes[at + 3] << 16) | (bytes[at + 4] << 24)) >>> 0;
    if (flag > 1 || length === 0 || length > MAX_FRAME_BYTES || at + 5 + length > bytes.length) break;
    frames.push({ key: flag === 1, data: bytes.subarray(at + 5, at + 5 + length) });
    at += 5 + length;
  }
  return frames;
}
