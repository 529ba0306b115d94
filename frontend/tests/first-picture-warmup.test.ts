import { expect, test, vi } from "vitest";
import type { Decoder, DecoderApi } from "../src/video/pipeline";

// The warm-up runs once per page, so each case loads the module afresh.
async function freshModule() {
  vi.resetModules();
  return await import("../src/video/pipeline");
}

function fakeApi(answer: (c: Record<string, unknown>, i: number) => boolean | Error) {
  const queries: Record<string, unknown>[] = [];
  const decoders: { config: Record<string, unknown> | null; state: string }[] = [];
  const api: DecoderApi = {
    create: () => {
      const d = { config: null as Record<string, unknown> | null, state: "unconfigured" };
      decoders.push(d);
      const decoder: Decoder = {
        get state() {
          return d.state;
        },
        decodeQueueSize: 0,
        configure: (c) => {
          d.config = c;
          d.state = "configured";
        },
        decode: () => {},
        close: () => {
          d.state = "closed";
        },
      };
      return decoder;
    },
    isConfigSupported: async (c) => {
      const a = answer(c, queries.length);
      queries.push(c);
      if (a instanceof Error) throw a;
      return { supported: a };
    },
    chunk: (init) => init,
  };
  return { api, queries, decoders };
}

test.each([
  { name: "the first configuration the engine takes", answers: [true], configured: "prefer-hardware" },
  { name: "past refusals and failed checks", answers: [new Error("no"), false, true], configured: "prefer-software" },
])("a connect's warm-up builds one decoder, with $name, and closes it after a while", async ({ answers, configured }) => {
  const { prepareForFirstPicture } = await freshModule();
  const { api, queries, decoders } = fakeApi((_c, i) => answers[i] ?? false);
  let release: () => void = () => {};
  const waited = new Promise<void>((r) => (release = r));
  prepareForFirstPicture(api, () => waited, () => {});
  await vi.waitFor(() => expect(decoders).toHaveLength(1));
  expect(queries).toHaveLength(answers.length);
  expect(decoders[0].config?.hardwareAcceleration).toBe(configured);
  expect(decoders[0].state).toBe("configured");
  release();
  await vi.waitFor(() => expect(decoders[0].state).toBe("closed"));
  // Once per page: a later connect finds the engine ready.
  prepareForFirstPicture(api, () => waited, () => {});
  await Promise.resolve();
  expect(queries).toHaveLength(answers.length);
  expect(decoders).toHaveLength(1);
});

test("an engine that takes no configuration gets no decoder and no error", async () => {
  const { prepareForFirstPicture } = await freshModule();
  const { api, queries, decoders } = fakeApi(() => false);
  prepareForFirstPicture(api, async () => {}, () => {});
  await vi.waitFor(() => expect(queries).toHaveLength(3));
  expect(decoders).toHaveLength(0);
});

test("the drawing is warmed up once per page, on a canvas nobody sees, in two tasks", async () => {
  const { prepareForFirstPicture } = await freshModule();
  const { warmUpPainting } = await import("../src/video/painter");
  const tasks: (() => void)[] = [];
  const puts: { w: number; h: number; firstAlpha: number; quarterEnd: number }[] = [];
  let made = 0;
  const painting = () =>
    warmUpPainting(
      (w, h) => {
        made++;
        return {
          createImageData: (iw: number, ih: number) => ({ data: new Uint8ClampedArray(iw * ih * 4), width: iw, height: ih }) as ImageData,
          putImageData: (image: ImageData) => {
            const quarter = image.width * (image.height / 4) * 4;
            puts.push({ w, h, firstAlpha: image.data[3], quarterEnd: image.data[quarter - 1] });
          },
        };
      },
      (fn) => tasks.push(fn),
    );
  prepareForFirstPicture(null, async () => {}, painting);
  prepareForFirstPicture(null, async () => {}, painting);
  expect(tasks).toHaveLength(1);
  tasks.shift()!();
  expect(made).toBe(1);
  expect(puts).toHaveLength(0);
  tasks.shift()!();
  expect(puts).toEqual([{ w: 1920, h: 1080, firstAlpha: 255, quarterEnd: 255 }]);
  expect(tasks).toHaveLength(0);
});

test("without a 2D canvas the drawing warm-up does nothing", async () => {
  const { warmUpPainting } = await import("../src/video/painter");
  const tasks: (() => void)[] = [];
  warmUpPainting(() => null, (fn) => tasks.push(fn));
  expect(() => tasks.shift()!()).not.toThrow();
  expect(tasks).toHaveLength(0);
});
