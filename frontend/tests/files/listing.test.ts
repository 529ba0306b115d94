import byteSizes from "../fixtures/byte-sizes.json";
import { cleanFileName, entryTexts, formatSize, hiddenText, isMisleadingName, isProgramFile, readListing, truncatedText } from "../../src/files/listing";
import { normalizeFolderPath } from "../../src/files/paths";

describe("listing", () => {
  it("keeps only well-formed entries and orders folders first with Turkish collation", () => {
    const l = readListing(
      {
        path: "a/b",
        truncated: true,
        entries: [
          { name: "şeker.txt", is_dir: false, size: 5, modified: 1 },
          { name: "dosya10.txt", is_dir: false, size: -3, modified: "x" },
          { name: "dosya2.txt", is_dir: 1, size: Infinity },
          { name: "Zeytin", is_dir: true, size: 0, modified: null },
          { name: "armut", is_dir: true },
          { name: "..", is_dir: true },
          { name: ".", is_dir: true },
          { name: "", is_dir: false },
          { name: "a/b", is_dir: false },
          { name: "a\\b", is_dir: false },
          { name: 7 },
          null,
          { name: "Çilek.txt", is_dir: false, size: 1 },
        ],
      },
      "req",
      normalizeFolderPath,
    );
    expect(l.path).toBe("a\\b");
    expect(l.truncated).toBe(true);
    expect(l.entries.map((e) => e.name)).toEqual(["armut", "Zeytin", "Çilek.txt", "dosya2.txt", "dosya10.txt", "şeker.txt"]);
    const d2 = l.entries.find((e) => e.name === "dosya2.txt")!;
    expect(d2).toEqual({ name: "dosya2.txt", is_dir: false, size: 0, modified: null });
    expect(l.entries.find((e) => e.name === "dosya10.txt")!.size).toBe(0);
  });

  it("reads the count of entries the host left out, none from a host that does not send it", () => {
    const cases: Array<[unknown, number]> = [[3, 3], [undefined, 0], [0, 0], [-2, 0], [1.5, 0], ["3", 0], [Infinity, 0]];
    for (const [hidden, want] of cases) {
      expect(readListing({ path: "", entries: [], truncated: false, hidden }, "", normalizeFolderPath).hidden).toBe(want);
    }
    expect(hiddenText(1200)).toBe("1.200 öğe gösterilmiyor: adları bu sistemde kullanılamayan karakterler içeriyor.");
  });

  it("falls back to the requested path", () => {
    expect(readListing({ entries: [] }, "x\\y", normalizeFolderPath).path).toBe("x\\y");
  });

  it("shows a right-to-left override name without it and marks it misleading", () => {
    const name = "resim\u202Egpj.exe";
    expect(cleanFileName(name)).toBe("resimgpj.exe");
    expect(isMisleadingName(name)).toBe(true);
    expect(isMisleadingName("ab\u200Cc\u200D")).toBe(false);
    const t = entryTexts({ name, is_dir: false, size: 10, modified: null });
    expect(t.detail).toBe("Yanıltıcı ad · Program dosyası · 10 bayt");
    expect(t.ariaLabel).toBe("resimgpj.exe, dosya, 10 bayt, dikkat: adı yanıltıcı olabilir, program dosyası");
    expect(cleanFileName("\u202E\u200B")).toBe("(adsız)");
  });

  it.each([
    ["kur.EXE", true],
    ["betik.ps1 . ", true],
    ["arsiv.tar.gz", false],
    [".exe", false],
    ["exe.", false],
    ["noext", false],
    ["a.appref-ms", true],
    ["kur.sh", true],
    ["kurulum.run", true],
    ["Uygulama-x86_64.AppImage", true],
    ["paket_1.0_amd64.deb", true],
    ["baslat.desktop", true],
    ["libornek.so", true],
    ["notlar.txt", false],
    ["resim.png", false],
  ])("program file %j: %s", (name, yes) => {
    expect(isProgramFile(name)).toBe(yes);
  });

  it("folder rows show their time or Klasör, never program warnings", () => {
    expect(entryTexts({ name: "x.exe", is_dir: true, size: 0, modified: null }).detail).toBe("Klasör");
  });

  // The table is shared with the native side's size texts (the records' details), so that a size
  // reads alike on every page.
  it.each([[NaN, "—"], [-1, "—"], ...(byteSizes as [number, string][])])("size %s is %j", (n, text) => {
    expect(formatSize(n)).toBe(text);
  });

  it("names the count of a truncated listing in Turkish format", () => {
    expect(truncatedText(5000)).toBe("Bu klasörde çok fazla dosya var; yalnızca ilk 5.000 tanesi gösteriliyor.");
  });
});
