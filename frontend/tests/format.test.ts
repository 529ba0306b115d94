import { describe, expect, test } from "vitest";
import { cleanText, formatClock, formatDateTime, formatDeviceId, formatDuration } from "../src/text/format";

describe("clean and shorten", () => {
  test("a 70-character name with a newline comes back as 64 characters and an ellipsis", () => {
    const name = "a".repeat(30) + "\n" + "b".repeat(39);
    const out = cleanText(name);
    expect(out).toBe("a".repeat(30) + " " + "b".repeat(33) + "…");
    expect(Array.from(out).length).toBe(65);
  });

  test.each([
    [42, ""],
    [null, ""],
    ["  iki   boşluk  ", "iki boşluk"],
    ["gizli\u200bkarakter\u202e", "gizli karakter"],
    ["\u0001\u0002", ""],
    ["özel\ue000alan", "özel alan"],
    ["yarım \ud800 vekil", "yarım vekil"],
    ["😀".repeat(3), "😀😀😀"],
  ])("%j → %j", (input, expected) => {
    expect(cleanText(input)).toBe(expected);
  });

  test("counts code points and trims before the ellipsis", () => {
    expect(cleanText("😀".repeat(5), 3)).toBe("😀😀😀…");
    expect(cleanText("abc def", 4)).toBe("abc…");
    expect(cleanText("x".repeat(5000), 10000).length).toBe(4096);
  });
});

describe("device number form", () => {
  test.each([
    ["123-456 789", "123 456 789"],
    ["123456789", "123 456 789"],
    ["12345678", "12345678"],
    ["", ""],
    ["masa", "masa"],
  ])("%j → %j", (input, expected) => expect(formatDeviceId(input)).toBe(expected));
});

describe("times", () => {
  test.each([
    [0, "0 sn"],
    [-5, "0 sn"],
    [Number.NaN, "0 sn"],
    [59_999, "59 sn"],
    [61_000, "1 dk 01 sn"],
    [3_725_000, "1 sa 02 dk"],
  ])("duration %d → %s", (ms, text) => expect(formatDuration(ms)).toBe(text));

  test("clock and date-time in local time, empty for an invalid time", () => {
    const d = new Date(2026, 0, 5, 7, 8, 9);
    expect(formatClock(d)).toBe("07:08");
    expect(formatDateTime(d.getTime())).toBe("05.01.2026 07:08:09");
    expect(formatClock(Number.NaN)).toBe("");
    expect(formatDateTime(new Date("x"))).toBe("");
  });
});
