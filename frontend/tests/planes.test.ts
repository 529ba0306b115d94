import { describe, expect, test } from "vitest";
import { colourMatrix, type PictureColour } from "../src/video/planes";

// R'G'B' (0…255) of 8-bit Y, U, V through the shader's offsets and matrix.
function toRgb(colour: PictureColour | null, y: number, u: number, v: number): number[] {
  const { offset, m } = colourMatrix(colour);
  const s = [y / 255 - offset[0], u / 255 - offset[1], v / 255 - offset[2]];
  return [0, 1, 2].map((row) => Math.round(255 * Math.min(1, Math.max(0, m[row] * s[0] + m[3 + row] * s[1] + m[6 + row] * s[2]))));
}

// The host's conversion (BT.709, limited range), as the test pictures are written.
function bt709Limited(r: number, g: number, b: number): number[] {
  return [
    Math.floor(0.1826 * r + 0.6142 * g + 0.0620 * b + 16.5),
    Math.floor(-0.1006 * r - 0.3386 * g + 0.4392 * b + 128.5),
    Math.floor(0.4392 * r - 0.3989 * g - 0.0403 * b + 128.5),
  ];
}

describe("the shader's colour conversion", () => {
  test.each([
    [[255, 255, 255]],
    [[0, 0, 0]],
    [[235, 235, 16]],
    [[16, 235, 235]],
    [[235, 16, 235]],
    [[235, 16, 16]],
    [[16, 16, 235]],
    [[128, 64, 200]],
  ])("BT.709 limited range, as the host writes it, comes back as %j", (rgb) => {
    const [y, u, v] = bt709Limited(rgb[0], rgb[1], rgb[2]);
    for (const colour of [null, { matrix: "bt709", fullRange: false }]) {
      const back = toRgb(colour, y, u, v);
      back.forEach((c, i) => expect(Math.abs(c - rgb[i])).toBeLessThanOrEqual(2));
    }
  });

  test.each([
    ["BT.601 limited", { matrix: "smpte170m", fullRange: false }, [81, 90, 240], [255, 0, 0]],
    ["BT.601 full", { matrix: "bt470bg", fullRange: true }, [76, 85, 255], [255, 0, 0]],
    ["BT.709 full", { matrix: "bt709", fullRange: true }, [54, 99, 255], [255, 0, 0]],
    ["BT.709 limited grey", { matrix: "bt709", fullRange: false }, [126, 128, 128], [128, 128, 128]],
  ])("%s: the matrix and range the picture names", (_name, colour, yuv, rgb) => {
    const back = toRgb(colour, yuv[0], yuv[1], yuv[2]);
    back.forEach((c, i) => expect(Math.abs(c - rgb[i])).toBeLessThanOrEqual(3));
  });
});
