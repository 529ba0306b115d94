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

test("where the page converts pictures, the drawing is warmed up once, on a canvas nobody sees, in short tasks", async () => {
  const { prepareForFirstPicture } = await freshModule();
  const { warmUpPainting } = await import("../src/video/painter");
  const tasks: (() => void)[] = [];
  const puts: { w: number; h: number; alphas: Set<number> }[] = [];
  let made = 0;
  const painting = () =>
    warmUpPainting(
      (w, h) => {
        made++;
        return {
          createImageData: (iw: number, ih: number) => ({ data: new Uint8ClampedArray(iw * ih * 4), width: iw, height: ih }) as ImageData,
          putImageData: (image: ImageData) => {
            const alphas = new Set<number>();
            for (let i = 3; i < image.data.length; i += 4) alphas.add(image.data[i]);
            puts.push({ w, h, alphas });
          },
        };
      },
      (fn) => tasks.push(fn),
      () => false,
    );
  prepareForFirstPicture(null, async () => {}, painting);
  prepareForFirstPicture(null, async () => {}, painting);
  // One task at a time, each a strip of the conversion, the last one the put.
  let ran = 0;
  while (tasks.length) {
    expect(tasks).toHaveLength(1);
    tasks.shift()!();
    ran++;
  }
  expect(ran).toBeGreaterThan(2);
  expect(made).toBe(1);
  expect(puts).toEqual([{ w: 1920, h: 1080, alphas: new Set([255]) }]);
});

test("an engine that converts pictures itself is not given the drawing warm-up", async () => {
  const { warmUpPainting } = await import("../src/video/painter");
  const tasks: (() => void)[] = [];
  warmUpPainting(
    () => {
      throw new Error("no canvas is made");
    },
    (fn) => tasks.push(fn),
    () => true,
  );
  expect(tasks).toHaveLength(0);
});

test("without a 2D canvas the drawing warm-up does nothing", async () => {
  const { warmUpPainting } = await import("../src/video/painter");
  const tasks: (() => void)[] = [];
  warmUpPainting(() => null, (fn) => tasks.push(fn), () => false);
  while (tasks.length) expect(() => tasks.shift()!()).not.toThrow();
});
