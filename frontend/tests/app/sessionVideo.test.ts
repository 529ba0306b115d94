import { describe, expect, test } from "vitest";
import type { ViewerSessionInfo } from "../../src/bridge/types";
import { sessionVideo } from "../../src/app/useViewerState";

const session = (id: number): ViewerSessionInfo => ({
  session_id: id,
  host_name: "masa",
  host_device_id: "123456789",
  host_fingerprint_display: "AB",
  host_fingerprint_hex: "ab",
  addr: "127.0.0.1:1",
  route: "local",
  via_internet: false,
  remote_cursor: true,
  video: { session_id: id, width: 640, height: 360, fps: 30 },
});

describe("what the remote view is shown of its session", () => {
  test("takes the newest video information, stop marker and input status of its own session", () => {
    expect(
      sessionVideo(session(7), { session_id: 7, width: 1920, height: 1080, fps: 60 }, { session_id: 7, stopped: true, seq: 3 }, {
        session_id: 7,
        ok: false,
        message: "Giriş uygulanamıyor",
      }),
    ).toEqual({ video: { session_id: 7, width: 1920, height: 1080, fps: 60 }, stopped: true, stopSeq: 3, inputNotice: "Giriş uygulanamıyor" });
  });

  test("leaves another session's to that session: the session's own video, no stop, no notice", () => {
    expect(
      sessionVideo(session(8), { session_id: 7, width: 1920, height: 1080, fps: 60 }, { session_id: 7, stopped: true, seq: 3 }, {
        session_id: 7,
        ok: false,
        message: "x",
      }),
    ).toEqual({ video: session(8).video, stopped: false, stopSeq: 0, inputNotice: null });
  });

  test("says input cannot be applied in its own words when the host gives none, and nothing while it can", () => {
    expect(sessionVideo(session(7), null, null, { session_id: 7, ok: false, message: null }).inputNotice).toBe(
      "Karşı bilgisayar şu anda fare ve klavyenizi uygulayamıyor.",
    );
    expect(sessionVideo(session(7), null, null, { session_id: 7, ok: false, message: "" }).inputNotice).toBe(
      "Karşı bilgisayar şu anda fare ve klavyenizi uygulayamıyor.",
    );
    expect(sessionVideo(session(7), null, null, { session_id: 7, ok: true, message: "x" }).inputNotice).toBeNull();
    expect(sessionVideo(session(7), null, { session_id: 7, stopped: false, seq: 4 }, null)).toMatchObject({ stopped: false, stopSeq: 4 });
  });
});
