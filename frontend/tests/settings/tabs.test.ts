import { describe, expect, test } from "vitest";
import { SECTIONS, tabKeyTarget } from "../../src/settings/tabs";

describe("keys on the settings tabs", () => {
  const n = SECTIONS.length;
  test.each([
    ["ArrowRight", 0, 1],
    ["ArrowRight", n - 1, 0],
    ["ArrowLeft", 0, n - 1],
    ["ArrowLeft", 2, 1],
    ["Home", 3, 0],
    ["End", 1, n - 1],
    ["ArrowDown", 1, -1],
    ["Enter", 1, -1],
    ["Tab", 1, -1],
  ] as const)("%s from tab %i → %i", (key, from, to) => {
    expect(tabKeyTarget(key, from, n)).toBe(to);
  });
});
