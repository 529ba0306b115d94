import { describe, expect, test } from "vitest";
import { closedMessage, EARLY_CLOSED_LIMIT, rememberEarlyClose } from "../../src/connect/useViewerSession";

describe("sessions closed by the other side", () => {
  test("are told in the host's words, cleaned, or in the page's own, with the transfers they cut", () => {
    expect(closedMessage(null, 0)).toBe("Karşı bilgisayarla bağlantı kesildi.");
    expect(closedMessage("  ", 0)).toBe("Karşı bilgisayarla bağlantı kesildi.");
    expect(closedMessage("Karşı taraf oturumu kapattı.", 0)).toBe("Karşı taraf oturumu kapattı.");
    expect(closedMessage("x".repeat(300), 0).length).toBeLessThanOrEqual(241);
    expect(closedMessage("Kapandı.", 1)).toBe("Kapandı. 1 dosya aktarımı yarıda kaldı; dosyaları yeniden aktarmanız gerekir.");
    expect(closedMessage(undefined, 2)).toBe(
      "Karşı bilgisayarla bağlantı kesildi. 2 dosya aktarımı yarıda kaldı; dosyaları yeniden aktarmanız gerekir.",
    );
  });

  test("closed before their connect's answer are remembered, the newest few, each once", () => {
    const map = new Map<number, string | null>();
    for (let id = 1; id <= EARLY_CLOSED_LIMIT + 3; id++) rememberEarlyClose(map, id, `r${id}`);
    expect(map.size).toBe(EARLY_CLOSED_LIMIT);
    expect(map.has(3)).toBe(false);
    expect(map.get(4)).toBe("r4");
    // Closed again: its reason is the newest and it is the last to go.
    rememberEarlyClose(map, 4, null);
    rememberEarlyClose(map, 100, "yeni");
    expect(map.has(4)).toBe(true);
    expect(map.get(4)).toBeNull();
    expect(map.has(5)).toBe(false);
  });
});
