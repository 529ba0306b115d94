import { describe, expect, test } from "vitest";
import { statsSample } from "../../src/remote/stats";

describe("a measurement from the host's statistics", () => {
  const fresh = { ms: 7, at: 10_000 };
  test("takes the host's finite figures and this view's own", () => {
    expect(
      statsSample(
        { fps: 30, kbps: 900, rtt_ms: 12, loss_pct: 0.5, dropped_recent: 2, host_skipped: 1, encode_ms: 4, capture_fps: 60 },
        28,
        fresh,
        12_999,
      ),
    ).toEqual({
      drawnFps: 28,
      fps: 30,
      kbps: 900,
      rttMs: 12,
      lossPct: 0.5,
      droppedRecent: 2,
      hostSkipped: 1,
      decodeMs: 7,
      encodeMs: 4,
      captureFps: 60,
      hostSilent: false,
    });
  });

  test("reads missing, non-numeric and non-finite figures as unknown, dropped pictures as none", () => {
    expect(statsSample({ fps: "30", kbps: Infinity, rtt_ms: NaN, encode_ms: null }, null, { ms: null, at: 0 }, 0)).toEqual({
      drawnFps: null,
      fps: null,
      kbps: null,
      rttMs: null,
      lossPct: null,
      droppedRecent: 0,
      hostSkipped: null,
      decodeMs: null,
      encodeMs: null,
      captureFps: null,
      hostSilent: false,
    });
  });

  test("drops a decoding time 3 s old", () => {
    expect(statsSample({}, 30, fresh, 13_000).decodeMs).toBeNull();
  });

  test("counts nothing drawn while the host is silent", () => {
    expect(statsSample({ host_silent: true, fps: 30 }, 30, fresh, 10_000)).toMatchObject({ drawnFps: 0, fps: 30, hostSilent: true });
  });
});
