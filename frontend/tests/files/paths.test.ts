import { pathsFromUriList, checkManualPath, joinFolderPath, normalizeFolderPath, parentFolderPath, uniqueDroppedPaths, MANUAL_PATH_HINT } from "../../src/files/paths";

describe("folder paths", () => {
  it.each([
    ["", ""],
    ["/", ""],
    ["a/./b//c\\", "a\\b\\c"],
    ["\\\\a\\b", "a\\b"],
  ])("normalises %j to %j", (input, out) => {
    expect(normalizeFolderPath(input)).toBe(out);
  });

  it("joins and goes up", () => {
    expect(joinFolderPath("", "x")).toBe("x");
    expect(joinFolderPath("a/b", "x")).toBe("a\\b\\x");
    expect(parentFolderPath("a\\b\\c")).toBe("a\\b");
    expect(parentFolderPath("a")).toBe("");
  });
});

describe("manual path form", () => {
  it.each([
    ["/home/ali/rapor.pdf", "/home/ali/rapor.pdf"],
    ['  "/home/ali/iki kelime.pdf"  ', "/home/ali/iki kelime.pdf"],
    ["/tmp/x", "/tmp/x"],
    ["file:///home/ali/iki%20kelime.pdf", "/home/ali/iki kelime.pdf"],
  ])("accepts %j", (input, path) => {
    expect(checkManualPath(input)).toEqual({ ok: true, path });
  });

  it.each(["rapor.pdf", "./rapor.pdf", "~/rapor.pdf", "", "   ", "/", '"/"', "C:\\Belgeler\\rapor.pdf", '"rapor.pdf"', "file://baska/x.pdf"])(
    "refuses %j with the full-path hint",
    (input) => {
      expect(checkManualPath(input)).toEqual({ ok: false, message: MANUAL_PATH_HINT });
    },
  );
});

describe("dropped paths", () => {
  it("keeps each trimmed path once, in order, after those already pending", () => {
    expect(uniqueDroppedPaths([" /a ", "/b", "/a", "", 5, "  ", "/c"], ["/c"])).toEqual(["/c", "/a", "/b"]);
  });
});

describe("dragged file URIs", () => {
  it("keeps local files only, decoded", () => {
    expect(
      pathsFromUriList("# yorum\r\nfile:///tmp/a%20b.txt\r\nfile://localhost/tmp/%C3%A7.txt\nfile://baska/tmp/x\nhttps://ornek/y\n\nbozuk"),
    ).toEqual(["/tmp/a b.txt", "/tmp/ç.txt"]);
  });
});
