// The page's modules import one another in one direction only: a circle makes the order in
// which modules start depend on which one is loaded first, and hides which part rests on which.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";

const SRC = resolve(__dirname, "../../src");
const EXTS = [".ts", ".tsx"];

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) return sources(p);
    return EXTS.some((e) => name.endsWith(e)) ? [p] : [];
  });
}

function resolveImport(from: string, spec: string): string | null {
  const base = resolve(dirname(from), spec);
  for (const candidate of [base, ...EXTS.map((e) => base + e), ...EXTS.map((e) => join(base, "index" + e))]) {
    try {
      if (statSync(candidate).isFile()) return candidate;
    } catch {
      // not this one
    }
  }
  return null;
}

// Every relative import and re-export, type-only ones included: a type import still ties the
// two files together.
export function importsOf(file: string, text: string): string[] {
  const out: string[] = [];
  const re = /(?:^|\n)\s*(?:import|export)\s[^;]*?from\s*["'](\.[^"']+)["']/g;
  for (const m of text.matchAll(re)) {
    const target = resolveImport(file, m[1]);
    if (target) out.push(target);
  }
  return out;
}

export function findCircles(graph: Map<string, string[]>): string[][] {
  const circles: string[][] = [];
  const state = new Map<string, "open" | "done">();
  const path: string[] = [];
  const visit = (node: string) => {
    state.set(node, "open");
    path.push(node);
    for (const next of graph.get(node) ?? []) {
      if (state.get(next) === "open") circles.push([...path.slice(path.indexOf(next)), next]);
      else if (!state.has(next)) visit(next);
    }
    path.pop();
    state.set(node, "done");
  };
  for (const node of graph.keys()) if (!state.has(node)) visit(node);
  return circles;
}

describe("module imports", () => {
  it("finds a circle in a small graph and none in a chain", () => {
    expect(findCircles(new Map([["a", ["b"]], ["b", ["c"]], ["c", ["a"]]]))).toEqual([["a", "b", "c", "a"]]);
    expect(findCircles(new Map([["a", ["b"]], ["b", ["c"]], ["c", []]]))).toEqual([]);
  });

  it("reads plain, type-only and re-exporting imports", () => {
    const file = join(SRC, "video", "pipeline.ts");
    const text = 'import type { A } from "./painter";\nexport type { B } from "./picture";\nimport x from "react";\n';
    expect(importsOf(file, text).map((p) => relative(SRC, p))).toEqual([join("video", "painter.ts"), join("video", "picture.ts")]);
  });

  it("has no circle among the page's modules", () => {
    const graph = new Map<string, string[]>();
    for (const file of sources(SRC)) graph.set(file, importsOf(file, readFileSync(file, "utf8")));
    const circles = findCircles(graph).map((c) => c.map((p) => relative(SRC, p)).join(" → "));
    expect(circles).toEqual([]);
  });
});
