import { useCallback, useRef, useState, type MutableRefObject } from "react";
import { commands } from "../bridge/ipc";
import { key } from "../input/events";
import { HeldInputTracker } from "../input/held";
import { InputSender } from "../input/sender";
import { WheelAccumulator } from "../input/wheel";
import { sleep } from "./sleep";

// The view's input on its way to the host: what is held, the wheel's remainder, the pointer
// buttons whose press stays here (the click that gave the canvas focus, a press begun outside the
// picture), and the sender that batches the events.
export interface RemoteInput {
  // True while the sender cannot deliver: the view says so above the picture.
  failing: boolean;
  tracker: MutableRefObject<HeldInputTracker>;
  wheel: MutableRefObject<WheelAccumulator>;
  suppressed: MutableRefObject<number>;
  sender: MutableRefObject<InputSender>;
  // Lets go of every held key and button at the host and forgets the wheel's remainder.
  releaseAll: () => void;
  // Presses the keys in order and lets them go in the reverse order, held keys released first.
  sendKeys: (codes: string[]) => void;
}

export function useInputSender(): RemoteInput {
  const [failing, setFailing] = useState(false);
  const tracker = useRef(new HeldInputTracker());
  const wheel = useRef(new WheelAccumulator());
  const suppressed = useRef(0);
  const sender = useRef<InputSender | null>(null);
  if (!sender.current) {
    sender.current = new InputSender({
      send: (events) => commands.sendInputBatch(events),
      now: () => performance.now(),
      sleep,
      onFailing: setFailing,
    });
  }

  const releaseAll = useCallback(() => {
    suppressed.current |= tracker.current.buttons;
    wheel.current.clear();
    const s = sender.current!;
    s.push(...tracker.current.releaseAll());
    void s.flush();
  }, []);

  const sendKeys = (codes: string[]) => {
    releaseAll();
    const s = sender.current!;
    for (const c of codes) s.push(key(c, true));
    for (let i = codes.length - 1; i >= 0; i--) s.push(key(codes[i], false));
    void s.flush();
  };

  return { failing, tracker, wheel, suppressed, sender: sender as MutableRefObject<InputSender>, releaseAll, sendKeys };
}
