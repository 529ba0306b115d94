import { describe, expect, test } from "vitest";
import type { InputEvent } from "../src/bridge/types";
import { key, mouseButton, mouseMove, wheel } from "../src/input/events";
import { HeldInputTracker } from "../src/input/held";
import { forwardableCode, isBlockedBrowserShortcut } from "../src/input/keys";
import { fitRect, mapPointer } from "../src/input/mapping";
import { coalesce, essential, InputSender } from "../src/input/sender";
import { DOM_DELTA_LINE, DOM_DELTA_PAGE, DOM_DELTA_PIXEL, WheelAccumulator } from "../src/input/wheel";

describe("position mapping", () => {
  const box = { left: 10, top: 20, width: 400, height: 300 };
  test("a 16:9 picture is letterboxed and positions are fractions of it", () => {
    expect(fitRect(box, 1600, 900)).toEqual({ x: 0, y: 37.5, width: 400, height: 225 });
    expect(mapPointer(10 + 200, 20 + 150, box, 1600, 900)).toEqual({ x: 0.5, y: 0.5, inside: true });
    expect(mapPointer(10 + 400, 20 + 37.5, box, 1600, 900)).toEqual({ x: 1, y: 0, inside: true });
  });
  test("outside the picture the position is clamped and marked outside", () => {
    expect(mapPointer(10 + 100, 20 + 10, box, 1600, 900)).toEqual({ x: 0.25, y: 0, inside: false });
    expect(mapPointer(-50, 500, box, 1600, 900)).toEqual({ x: 0, y: 1, inside: false });
  });
  test("no position for non-finite coordinates or an empty picture", () => {
    expect(mapPointer(Number.NaN, 1, box, 1600, 900)).toBeNull();
    expect(mapPointer(1, 1, box, 0, 900)).toBeNull();
    expect(mapPointer(1, 1, { ...box, width: 0 }, 1600, 900)).toBeNull();
  });
});

describe("held input", () => {
  test("buttons move in browser bit order with the host's numbering, releases first", () => {
    const t = new HeldInputTracker();
    expect(t.moveButtons(0b00111)).toEqual([mouseButton(0, true), mouseButton(2, true), mouseButton(1, true)]);
    expect(t.moveButtons(0b11010)).toEqual([mouseButton(0, false), mouseButton(1, false), mouseButton(3, true), mouseButton(4, true)]);
  });
  test("release-all with Alt held and no Ctrl taps ControlLeft before releasing in reverse order", () => {
    const t = new HeldInputTracker();
    t.moveButtons(1);
    t.pressKey("AltLeft");
    t.pressKey("Tab");
    expect(t.releaseAll()).toEqual([
      mouseButton(0, false),
      key("ControlLeft", true),
      key("ControlLeft", false),
      key("Tab", false),
      key("AltLeft", false),
    ]);
    expect(t.releaseAll()).toEqual([]);
  });
  test("with Ctrl held too there is no extra tap", () => {
    const t = new HeldInputTracker();
    t.pressKey("ControlLeft");
    t.pressKey("AltRight");
    expect(t.releaseAll()).toEqual([key("AltRight", false), key("ControlLeft", false)]);
  });
  test.each([
    ["KeyA", true],
    ["Digit1", true],
    ["MetaLeft", false],
    ["OSRight", false],
    ["", false],
    ["Key-A", false],
    ["A".repeat(33), false],
  ])("code %s forwardable: %s", (code, ok) => expect(forwardableCode(code)).toBe(ok));
  test("browser shortcuts held back", () => {
    expect(isBlockedBrowserShortcut({ code: "F5", ctrlKey: false, altKey: false })).toBe(true);
    expect(isBlockedBrowserShortcut({ code: "KeyR", ctrlKey: true, altKey: false })).toBe(true);
    expect(isBlockedBrowserShortcut({ code: "KeyR", ctrlKey: true, altKey: true })).toBe(false);
    expect(isBlockedBrowserShortcut({ code: "ArrowLeft", ctrlKey: false, altKey: true })).toBe(true);
    expect(isBlockedBrowserShortcut({ code: "KeyA", ctrlKey: true, altKey: false })).toBe(false);
  });
});

describe("wheel", () => {
  test("one line down sends −40 each time; a 50-pixel turn sends −60", () => {
    const w = new WheelAccumulator();
    for (let i = 0; i < 3; i++) expect(w.add(0, 1, DOM_DELTA_LINE)).toEqual({ dx: 0, dy: -40 });
    expect(new WheelAccumulator().add(0, 50, DOM_DELTA_PIXEL)).toEqual({ dx: 0, dy: -60 });
    expect(new WheelAccumulator().add(1, 0, DOM_DELTA_PAGE)).toEqual({ dx: 120, dy: 0 });
  });
  test("fractions are carried, dropped on a change of direction, and amounts clamped", () => {
    const w = new WheelAccumulator();
    expect(w.add(0, 0.5, DOM_DELTA_PIXEL)).toBeNull();
    expect(w.add(0, 0.5, DOM_DELTA_PIXEL)).toEqual({ dx: 0, dy: -1 });
    expect(w.add(0, 0.5, DOM_DELTA_PIXEL)).toBeNull();
    expect(w.add(0, -1, DOM_DELTA_PIXEL)).toEqual({ dx: 0, dy: 1 });
    expect(new WheelAccumulator().add(0, 1e9, DOM_DELTA_PIXEL)).toEqual({ dx: 0, dy: -12000 });
    expect(new WheelAccumulator().add(Number.NaN, 0, DOM_DELTA_PIXEL)).toBeNull();
  });
});

describe("input sender queue", () => {
  test("coalesces neighbouring moves and wheels only", () => {
    expect(
      coalesce([mouseMove(0, 0), mouseMove(0.5, 0.5), wheel(0, 100), wheel(10, 11990), key("KeyA", true), mouseMove(1, 1)]),
    ).toEqual([mouseMove(0.5, 0.5), wheel(10, 12000), key("KeyA", true), mouseMove(1, 1)]);
  });

  test("essential events: releases, each button release after the move before it, and the last move", () => {
    const events: InputEvent[] = [
      mouseMove(0.1, 0.1),
      mouseButton(0, true),
      mouseMove(0.2, 0.2),
      mouseButton(0, false),
      key("KeyA", true),
      key("KeyA", false),
      wheel(0, 120),
      mouseMove(0.3, 0.3),
      mouseMove(0.4, 0.4),
    ];
    expect(essential(events)).toEqual([mouseMove(0.2, 0.2), mouseButton(0, false), key("KeyA", false), mouseMove(0.4, 0.4)]);
    expect(essential(events, false)).toEqual([mouseMove(0.2, 0.2), mouseButton(0, false), key("KeyA", false)]);
  });

  function harness(answer: (batch: InputEvent[]) => Promise<unknown>) {
    const sent: InputEvent[][] = [];
    const sleeps: number[] = [];
    const failing: boolean[] = [];
    let clock = 0;
    const sender = new InputSender({
      send: (b) => {
        sent.push(b);
        return answer(b);
      },
      now: () => clock,
      sleep: async (ms) => {
        sleeps.push(ms);
        clock += ms;
      },
      onFailing: (f) => failing.push(f),
    });
    return { sender, sent, sleeps, failing, advance: (ms: number) => (clock += ms) };
  }

  test("a queue still too long after coalescing keeps only releases and the last move", () => {
    const { sender } = harness(async () => null);
    const events: InputEvent[] = [mouseMove(0, 0), mouseButton(0, true), mouseButton(0, false)];
    for (let i = 0; i < 600; i++) events.push(key("KeyB", true), wheel(0, 1));
    events.push(key("KeyB", false), mouseMove(0.9, 0.9));
    sender.push(...events);
    expect(sender.pending).toEqual([mouseMove(0, 0), mouseButton(0, false), key("KeyB", false), mouseMove(0.9, 0.9)]);
  });

  test("batches of 128, one call at a time", async () => {
    let inFlight = 0;
    let most = 0;
    const { sender, sent } = harness(async () => {
      inFlight++;
      most = Math.max(most, inFlight);
      await Promise.resolve();
      inFlight--;
    });
    for (let i = 0; i < 300; i++) sender.push(key(`Key${i % 2 ? "A" : "B"}`, i % 4 < 2));
    await Promise.all([sender.flush(), sender.flush()]);
    expect(sent.map((b) => b.length)).toEqual([128, 128, 44]);
    expect(most).toBe(1);
  });

  test("failures are retried with growing delays keeping only releases, then given up; warning after three", async () => {
    const { sender, sent, sleeps, failing } = harness(async () => {
      throw { kind: "timeout", message: "x" };
    });
    sender.push(mouseMove(0.5, 0.5), key("KeyA", true), key("KeyA", false));
    await sender.flush();
    expect(sent.length).toBe(6);
    expect(sent[1]).toEqual([key("KeyA", false)]);
    expect(sleeps).toEqual([60, 120, 180, 240, 300]);
    expect(failing).toEqual([true]);
  });

  test("kind closed is dropped at once; a success clears the warning", async () => {
    let mode = "closed";
    const { sender, sent, failing } = harness(async () => {
      if (mode !== "ok") throw { kind: mode, message: "x" };
      return null;
    });
    sender.push(key("KeyA", false));
    await sender.flush();
    expect(sent.length).toBe(1);
    mode = "timeout";
    sender.push(key("KeyA", false));
    const done = sender.flush();
    await done;
    mode = "ok";
    sender.push(key("KeyC", false));
    await sender.flush();
    expect(failing).toEqual([true, false]);
  });

  test("a send slower than 1.5 s reduces what waits to its essentials", async () => {
    const h: ReturnType<typeof harness> = harness(async (batch) => {
      if (batch.length === 1 && "Key" in batch[0] && batch[0].Key.code === "KeyZ") {
        h.sender.push(key("KeyQ", true), mouseMove(0.1, 0.1), key("KeyQ", false), mouseMove(0.2, 0.2));
        h.advance(2000);
      }
      return null;
    });
    h.sender.push(key("KeyZ", true));
    await h.sender.flush();
    expect(h.sent[1]).toEqual([key("KeyQ", false), mouseMove(0.2, 0.2)]);
  });
});
