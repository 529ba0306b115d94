// The page's modules and folders import one another in one direction only: a circle makes the
// order in which modules start depend on which one is loaded first, and hides which part rests on
// which.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve, sep } from "node:path";

const SRC = resolve(__dirname, "../../src");

// The folders below src/ in steps, as frontend/README.md states them: a folder imports only
// folders on lower steps, never a neighbour on its own step. The entry (the files at the top of
// src/) sees every folder.
export const FOLDER_STEPS: string[][] = [
  ["bridge", "text", "components"],
  ["video", "input", "frame"],
  ["files", "knownHosts", "records", "updates", "support", "host", "connect"],
  ["settings", "remote"],
  ["app"],
];
const ENTRY = ".";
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

export function folderOf(file: string): string {
  const parts = relative(SRC, file).split(sep);
  return parts.length > 1 ? parts[0] : ENTRY;
}

// Which folders each folder imports from, itself left out; every folder with a source is a node.
export function folderGraph(files: Map<string, string[]>): Map<string, string[]> {
  const sets = new Map<string, Set<string>>();
  for (const [file, targets] of files) {
    const from = folderOf(file);
    const set = sets.get(from) ?? new Set<string>();
    sets.set(from, set);
    for (const target of targets) if (folderOf(target) !== from) set.add(folderOf(target));
  }
  return new Map([...sets].map(([folder, set]) => [folder, [...set].sort()]));
}

// Each import that breaks the steps, and each folder the steps do not place.
export function stepCrossings(graph: Map<string, string[]>, steps: string[][]): string[] {
  const step = new Map(steps.flatMap((names, i) => names.map((name) => [name, i] as const)));
  const out: string[] = [];
  for (const [from, targets] of graph) {
    if (from === ENTRY) continue;
    if (!step.has(from)) {
      out.push(`${from}: a folder the steps do not place`);
      continue;
    }
    // A target the steps do not place is reported as a folder of its own.
    for (const to of targets) if (step.has(to) && step.get(to)! >= step.get(from)!) out.push(`${from} → ${to}`);
  }
  return out;
}

function pageImports(): Map<string, string[]> {
  const files = new Map<string, string[]>();
  for (const file of sources(SRC)) files.set(file, importsOf(file, readFileSync(file, "utf8")));
  return files;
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
    const circles = findCircles(pageImports()).map((c) => c.map((p) => relative(SRC, p)).join(" → "));
    expect(circles).toEqual([]);
  });

  it("groups the imports by folder and finds what breaks the steps", () => {
    const at = (...p: string[]) => join(SRC, ...p);
    const files = new Map([
      [at("main.tsx"), [at("app", "App.tsx")]],
      [at("app", "App.tsx"), [at("app", "Other.tsx"), at("frame", "theme.ts"), at("text", "format.ts")]],
      [at("frame", "theme.ts"), [at("text", "format.ts")]],
      [at("text", "format.ts"), []],
    ]);
    const graph = folderGraph(files);
    expect([...graph]).toEqual([
      [ENTRY, ["app"]],
      ["app", ["frame", "text"]],
      ["frame", ["text"]],
      ["text", []],
    ]);
    const steps = [["text"], ["frame", "video"], ["app"]];
    expect(stepCrossings(graph, steps)).toEqual([]);
    const table: [string, string[], string[]][] = [
      ["up a step", ["text", "frame"], ["text → frame"]],
      ["a neighbour on the same step", ["frame", "video"], ["frame → video"]],
      ["a folder the steps do not place", ["pages", "text"], ["pages: a folder the steps do not place"]],
    ];
    for (const [name, [from, to], expected] of table) {
      const planted = new Map(graph).set(from, [...(graph.get(from) ?? []), to]);
      expect(stepCrossings(planted, steps), name).toEqual(expected);
    }
  });

  it("has no circle among the page's folders, and each folder imports only from lower steps", () => {
    const graph = folderGraph(pageImports());
    expect(findCircles(graph).map((c) => c.join(" → "))).toEqual([]);
    expect(stepCrossings(graph, FOLDER_STEPS)).toEqual([]);
  });
});
