import { describe, expect, test } from "vitest";
import { formatWait, messageWithWait, msUntilWaitChanges, waitInMessage } from "../../src/connect/lockoutWait";

describe("a host's named wait", () => {
  test.each([
    ["Erişim kodu (PIN) yanlış. Çok fazla yanlış deneme yapıldı; 60 saniye sonra tekrar deneyin.", 60],
    ["Çok fazla yanlış erişim kodu denendi. yaklaşık 5 dakika sonra tekrar deneyin.", 300],
    ["Bağlantı isteğiniz az önce kabul edilmedi. yaklaşık 2 saat sonra tekrar deneyin.", 7200],
    ["Erişim kodu (PIN) yanlış.", null],
    ["Biraz sonra tekrar deneyin.", null],
    ["0 saniye sonra tekrar deneyin.", null],
  ])("%j names %j s", (message, seconds) => {
    expect(waitInMessage(message)).toBe(seconds);
  });

  test.each([
    [0.2, "1 saniye"],
    [54, "54 saniye"],
    [90, "90 saniye"],
    [90.5, "yaklaşık 2 dakika"],
    [5400, "yaklaşık 90 dakika"],
    [5401, "yaklaşık 2 saat"],
  ])("%j s reads %j", (seconds, text) => {
    expect(formatWait(seconds)).toBe(text);
  });

  test("the sentence keeps its words around the wait that is left", () => {
    expect(messageWithWait("Çok fazla yanlış erişim kodu denendi. 60 saniye sonra tekrar deneyin.", 54)).toBe(
      "Çok fazla yanlış erişim kodu denendi. 54 saniye sonra tekrar deneyin.",
    );
    expect(messageWithWait("Kod kilitli; yaklaşık 5 dakika sonra tekrar deneyin.", 89)).toBe("Kod kilitli; 89 saniye sonra tekrar deneyin.");
  });

  test.each([
    [5500, 500],
    [1000, 1000],
    [0, 0],
    [300_000, 60_000],
    [120_000, 30_000],
    [7_200_000, 1_800_000],
  ])("with %j ms left the wording changes in %j ms", (left, next) => {
    expect(msUntilWaitChanges(left)).toBe(next);
    // At its end the wait is over rather than worded anew.
    if (left - next > 0) expect(formatWait((left - next) / 1000)).not.toBe(formatWait(left / 1000));
  });
});
