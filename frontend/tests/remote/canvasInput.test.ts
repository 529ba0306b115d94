// @vitest-environment jsdom
import type { InputEvent } from "../../src/bridge/types";
import { key, mouseButton, mouseMove, wheel } from "../../src/input/events";
import { HeldInputTracker } from "../../src/input/held";
import type { InputSender } from "../../src/input/sender";
import { WheelAccumulator } from "../../src/input/wheel";
import { attachCanvasInput } from "../../src/remote/canvasInput";
import { CursorModel } from "../../src/remote/cursor";

// A canvas laid out 200×100 showing a 100×100 picture: the picture fills x 50..150.
function setup({ flowing = true } = {}) {
  const canvas = document.createElement("canvas");
  canvas.width = 100;
  canvas.height = 100;
  canvas.tabIndex = 0;
  canvas.getBoundingClientRect = () => ({ left: 0, top: 0, right: 200, bottom: 100, width: 200, height: 100, x: 0, y: 0, toJSON: () => ({}) });
  document.body.appendChild(canvas);
  const sent: InputEvent[] = [];
  const sender = { push: (...e: InputEvent[]) => void sent.push(...e), flush: async () => {} };
  const state = { flowing, focused: [] as boolean[], releases: 0, toolbar: 0, now: 1000, unsent: [] as string[] };
  vi.spyOn(performance, "now").mockImplementation(() => state.now);
  const detach = attachCanvasInput(canvas, {
    input: {
      tracker: { current: new HeldInputTracker() },
      wheel: { current: new WheelAccumulator() },
      suppressed: { current: 0 },
      sender: { current: sender as unknown as InputSender },
      releaseAll: () => void state.releases++,
    },
    allowed: () => document.activeElement === canvas && state.flowing,
    focusedAt: { current: 0 },
    setFocused: (f) => void state.focused.push(f),
    focusToolbar: () => void state.toolbar++,
    remoteCursor: false,
    cursor: { current: new CursorModel() },
    requestCursorDraw: () => {},
    onUnsentCharacter: (c) => void state.unsent.push(c),
  });
  const pointer = (type: string, clientX: number, buttons: number) => {
    const e = new MouseEvent(type, { clientX, clientY: 50, buttons, bubbles: true, cancelable: true });
    Object.defineProperties(e, { isPrimary: { value: true }, pointerId: { value: 1 } });
    canvas.dispatchEvent(e);
  };
  const keyEvent = (type: string, code: string, init: KeyboardEventInit = {}) =>
    canvas.dispatchEvent(new KeyboardEvent(type, { code, bubbles: true, cancelable: true, ...init }));
  return { canvas, sent, state, detach, pointer, keyEvent };
}

afterEach(() => {
  vi.restoreAllMocks();
  document.body.innerHTML = "";
});

describe("canvas input", () => {
  it("keeps the click that gave the canvas focus, and a press just after focus, from the host", () => {
    const { canvas, sent, state, pointer } = setup();
    pointer("pointerdown", 100, 1);
    expect(document.activeElement).toBe(canvas);
    expect(state.focused).toEqual([true]);
    pointer("pointerup", 100, 0);
    expect(sent).toEqual([mouseMove(0.5, 0.5), mouseMove(0.5, 0.5)]);

    // Focus taken 150 ms ago or less: still the focusing press.
    sent.length = 0;
    state.now += 150;
    pointer("pointerdown", 100, 1);
    pointer("pointerup", 100, 0);
    expect(sent.some((e) => "MouseButton" in e)).toBe(false);

    state.now += 1;
    sent.length = 0;
    pointer("pointerdown", 100, 1);
    pointer("pointerup", 100, 0);
    expect(sent).toEqual([mouseMove(0.5, 0.5), mouseButton(0, true), mouseMove(0.5, 0.5), mouseButton(0, false)]);
  });

  it("keeps a press begun outside the picture from the host when it is dragged in", () => {
    const { canvas, sent, state, pointer } = setup();
    canvas.focus();
    state.now += 1000;
    pointer("pointerdown", 10, 1);
    pointer("pointermove", 100, 1);
    pointer("pointerup", 100, 0);
    expect(sent).toEqual([mouseMove(0.5, 0.5), mouseMove(0.5, 0.5)]);
  });

  it("sends nothing of the pointer, the wheel or the keys while pictures do not flow", () => {
    const { canvas, sent, state, pointer, keyEvent } = setup({ flowing: false });
    canvas.focus();
    state.now += 1000;
    pointer("pointerdown", 100, 1);
    canvas.dispatchEvent(new WheelEvent("wheel", { clientX: 100, clientY: 50, deltaY: 100, cancelable: true }));
    keyEvent("keydown", "KeyA");
    keyEvent("keyup", "KeyA");
    expect(sent).toEqual([]);
  });

  it("sends the wheel over the picture only", () => {
    const { canvas, sent } = setup();
    canvas.focus();
    canvas.dispatchEvent(new WheelEvent("wheel", { clientX: 10, clientY: 50, deltaY: 100, cancelable: true }));
    expect(sent).toEqual([]);
    const e = new WheelEvent("wheel", { clientX: 100, clientY: 50, deltaY: 100, cancelable: true });
    canvas.dispatchEvent(e);
    expect(e.defaultPrevented).toBe(true);
    expect(sent).toEqual([wheel(0, -120)]);
  });

  it("forwards keys it may forward, lets go only of keys it sent, and holds back keys under a Super key", () => {
    const { canvas, sent, keyEvent } = setup();
    canvas.focus();
    keyEvent("keydown", "KeyA");
    keyEvent("keyup", "KeyA");
    keyEvent("keyup", "KeyB");
    keyEvent("keydown", "KeyC", { metaKey: true });
    keyEvent("keydown", "MetaLeft");
    keyEvent("keyup", "KeyC");
    expect(sent).toEqual([key("KeyA", true), key("KeyA", false)]);
  });

  it("names a typed character that has no key to send instead of dropping it without a word", () => {
    const { canvas, sent, state, keyEvent } = setup();
    canvas.focus();
    // What the input method or the compose key hands over: the character, without a key.
    keyEvent("keydown", "", { key: "ş" });
    keyEvent("keyup", "", { key: "ş" });
    keyEvent("keydown", "Unidentified", { key: "İ" });
    // Key names, not characters: nothing to tell.
    keyEvent("keydown", "", { key: "Process" });
    keyEvent("keydown", "", { key: "Dead" });
    keyEvent("keydown", "", { key: "Unidentified" });
    // A key that has its place goes as before.
    keyEvent("keydown", "KeyS", { key: "s" });
    expect(state.unsent).toEqual(["ş", "İ"]);
    expect(sent).toEqual([key("KeyS", true)]);
  });

  it("lets go of everything and leaves for the toolbar on Ctrl+Alt+Home", () => {
    const { canvas, sent, state, keyEvent } = setup();
    canvas.focus();
    keyEvent("keydown", "Home", { ctrlKey: true, altKey: true });
    expect(state).toMatchObject({ releases: 1, toolbar: 1 });
    expect(sent).toEqual([]);
    keyEvent("keydown", "Home", { ctrlKey: true, altKey: true, metaKey: true });
    expect(state).toMatchObject({ releases: 1, toolbar: 1 });
  });

  it("lets go of everything when the canvas loses focus, and takes its listeners off", () => {
    const { canvas, sent, state, detach, keyEvent } = setup();
    canvas.focus();
    canvas.blur();
    expect(state.focused).toEqual([true, false]);
    expect(state.releases).toBe(1);
    detach();
    canvas.focus();
    keyEvent("keydown", "KeyA");
    expect(state.focused).toEqual([true, false]);
    expect(sent).toEqual([]);
  });
});
