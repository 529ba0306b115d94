import { describe, expect, test } from "vitest";
import { listKeyAction, LIST_PAGE } from "../../src/files/listKeys";

describe("keys in the folder list", () => {
  // Moves are answered before clamping: the panel keeps the index inside the list.
  test.each([
    ["ArrowDown", -1, { select: 0 }],
    ["ArrowDown", 3, { select: 4 }],
    ["ArrowUp", -1, { select: 0 }],
    ["ArrowUp", 3, { select: 2 }],
    ["PageDown", -1, { select: 0 }],
    ["PageDown", 3, { select: 3 + LIST_PAGE }],
    ["PageUp", -1, { select: 0 }],
    ["PageUp", 3, { select: 3 - LIST_PAGE }],
    ["Home", 7, { select: 0 }],
    ["End", -1, { select: 19 }],
    ["Enter", 3, "open"],
    ["Backspace", 3, "up"],
    [" ", 3, "stay"],
    ["a", 3, null],
    ["Tab", 3, null],
    ["Escape", 3, null],
  ] as const)("%j at %i → %j", (key, index, action) => {
    expect(listKeyAction(key, index, 20)).toEqual(action);
  });
  test("a page is ten entries", () => expect(LIST_PAGE).toBe(10));
});
