// What has been forwarded to the host as pressed, so that it can always be released.
import type { InputEvent } from "../bridge/types";
import { key, mouseButton } from "./events";

// Browser bit order 0..4 (primary, secondary, middle, back, forward) to the host's button numbers.
export const BUTTON_OF_BIT = [0, 2, 1, 3, 4] as const;

export class HeldInputTracker {
  keys: string[] = [];
  buttons = 0;

  // Events that move the forwarded button mask to `wanted`: releases first, then presses, each in
  // browser bit order.
  moveButtons(wanted: number): InputEvent[] {
    const out: InputEvent[] = [];
    wanted &= 31;
    for (let bit = 0; bit < 5; bit++) {
      const m = 1 << bit;
      if (this.buttons & m && !(wanted & m)) out.push(mouseButton(BUTTON_OF_BIT[bit], false));
    }
    for (let bit = 0; bit < 5; bit++) {
      const m = 1 << bit;
      if (wanted & m && !(this.buttons & m)) out.push(mouseButton(BUTTON_OF_BIT[bit], true));
    }
    this.buttons = wanted;
    return out;
  }

  pressKey(code: string): void {
    if (!this.keys.includes(code)) this.keys.push(code);
  }

  holds(code: string): boolean {
    return this.keys.includes(code);
  }

  releaseKey(code: string): void {
    this.keys = this.keys.filter((k) => k !== code);
  }

  releaseAll(): InputEvent[] {
    const out = this.moveButtons(0);
    const alt = this.holds("AltLeft") || this.holds("AltRight");
    const ctrl = this.holds("ControlLeft") || this.holds("ControlRight");
    // A lone Alt released on its own would open the host's window menu.
    if (alt && !ctrl) out.push(key("ControlLeft", true), key("ControlLeft", false));
    for (let i = this.keys.length - 1; i >= 0; i--) out.push(key(this.keys[i], false));
    this.keys = [];
    return out;
  }
}
