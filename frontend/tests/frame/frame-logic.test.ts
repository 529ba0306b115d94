import { describe, expect, test } from "vitest";
import { decideNavigation } from "../../src/frame/navigation";
import { parseTheme } from "../../src/frame/theme";
import { pushToast, removeToast, type Toast } from "../../src/frame/toasts";

describe("toasts", () => {
  test("a fifth toast removes the oldest", () => {
    let list: Toast[] = [];
    for (let i = 1; i <= 5; i++) list = pushToast(list, i, `t${i}`);
    expect(list.map((t) => t.id)).toEqual([2, 3, 4, 5]);
    expect(removeToast(list, 3).map((t) => t.id)).toEqual([2, 4, 5]);
  });

  test("a text of control characters shows nothing; long texts are cut to 240", () => {
    const list: Toast[] = [];
    expect(pushToast(list, 1, "\u0000\u0007")).toBe(list);
    expect(Array.from(pushToast(list, 1, "x".repeat(300))[0].text).length).toBe(241);
  });
});

describe("navigation", () => {
  test.each([
    ["baglanti", "baglanti", false, false, "stay"],
    ["ayarlar", "baglanti", true, true, "saving"],
    ["ayarlar", "kayitlar", true, false, "ask"],
    ["ayarlar", "kayitlar", false, false, "go"],
    ["baglanti", "ayarlar", true, false, "go"],
  ] as const)("%s → %s (unsaved %s, saving %s): %s", (from, to, unsaved, saving, kind) => {
    expect(decideNavigation(from, to, unsaved, saving).kind).toBe(kind);
  });

  test("theme values", () => {
    expect(parseTheme("koyu")).toBe("koyu");
    expect(parseTheme("mor")).toBe("sistem");
    expect(parseTheme(null)).toBe("sistem");
  });
});
