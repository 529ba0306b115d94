// The batch reader and the NAL scan on real libx264 output (tests/fixtures, written by
// ryn_h264_sample_writer in the poll reply's own form).
import { readFileSync } from "node:fs";
import { describe, expect, test } from "vitest";
import { readVideoBatch } from "../src/video/batch";
import { codecString, nalUnits, sameBytes, scanNal } from "../src/video/nal";

const fixture = (name: string) => new Uint8Array(readFileSync(new URL(`./fixtures/${name}`, import.meta.url)));

describe("libx264 output", () => {
  const small = fixture("x264-320x240.bin");
  const large = fixture("x264-640x360.bin");

  test("the batch splits into every access unit with its key flag, as views of the reply", () => {
    const frames = readVideoBatch(small);
    expect(frames.length).toBe(12);
    expect(frames.map((f) => f.key)).toEqual([true, false, false, false, false, false, true, false, false, false, false, false]);
    expect(frames[0].data.buffer).toBe(small.buffer);
    const total = frames.reduce((n, f) => n + 5 + f.data.length, 1);
    expect(total).toBe(small.length);
  });

  test("key frames are entry points with SPS, PPS and IDR; the others are P slices", () => {
    for (const f of readVideoBatch(small)) {
      const scan = scanNal(f.data);
      expect(scan.hasPicture).toBe(true);
      expect(scan.entryPoint).toBe(f.key);
      if (f.key) {
        expect(scan.types).toEqual(expect.arrayContaining([7, 8, 5]));
        expect(scan.types.indexOf(7)).toBeLessThan(scan.types.indexOf(5));
        expect(scan.sps![0] & 31).toBe(7);
      } else {
        expect(scan.types).toContain(1);
        expect(scan.sps).toBeNull();
      }
    }
  });

  test("units are cut exactly at the start codes", () => {
    const key = readVideoBatch(small)[0].data;
    const units = nalUnits(key);
    for (const u of units) {
      expect(u.end).toBeGreaterThan(u.start);
      // every unit but the last is followed by a start code
      if (u !== units[units.length - 1]) {
        const next = key.subarray(u.end, u.end + 4);
        expect([0, 0, 1].every((b, i) => next[i] === b) || [0, 0, 0, 1].every((b, i) => next[i] === b)).toBe(true);
      }
    }
    expect(units[units.length - 1].end).toBe(key.length);
  });

  test("codec strings come from the SPS; both key frames of one stream share their SPS", () => {
    const frames = readVideoBatch(small);
    const a = scanNal(frames[0].data).sps;
    const b = scanNal(frames[6].data).sps;
    expect(codecString(a)).toBe("avc1.42C015");
    expect(sameBytes(a, b)).toBe(true);
    const other = scanNal(readVideoBatch(large)[0].data).sps;
    expect(codecString(other)).toBe("avc1.42C01E");
    expect(sameBytes(a, other)).toBe(false);
  });
});

describe("batch reader edges", () => {
  test.each([
    ["empty", []],
    ["one byte", [0xb2]],
    ["wrong magic", [0xb3, 0, 1, 0, 0, 0, 9]],
    ["zero length", [0xb2, 0, 0, 0, 0, 0]],
    ["runs past the end", [0xb2, 1, 5, 0, 0, 0, 1, 2]],
    ["flag above 1", [0xb2, 2, 1, 0, 0, 0, 9]],
    ["over 8 MiB", [0xb2, 1, 1, 0, 0x80, 0, 9]],
  ])("%s gives no frames", (_name, bytes) => {
    expect(readVideoBatch(new Uint8Array(bytes))).toEqual([]);
  });

  test("at most 256 frames are read", () => {
    const parts = [0xb2];
    for (let i = 0; i < 300; i++) parts.push(0, 1, 0, 0, 0, i & 255);
    expect(readVideoBatch(new Uint8Array(parts)).length).toBe(256);
  });

  test("codec string fall-back for a short SPS", () => {
    expect(codecString(new Uint8Array([0x67, 1]))).toBe("avc1.42E01F");
    expect(codecString(null)).toBe("avc1.42E01F");
  });

  test("start codes need a following byte; a 3-byte code after a zero takes that zero", () => {
    expect(nalUnits(new Uint8Array([0, 0, 1]))).toEqual([]);
    expect(nalUnits(new Uint8Array([0, 0, 1, 0x65, 0xaa, 0, 0, 0, 1, 0x41]))).toEqual([
      { start: 3, end: 5, type: 5 },
      { start: 9, end: 10, type: 1 },
    ]);
  });
});
