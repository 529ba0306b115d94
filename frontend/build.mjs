// Bundles the page into dist/: index.html, app.js, app.css and the font files it names. Every
// file is served from the program's own origin; nothing is fetched from elsewhere at run time.
// The program embeds dist/ and is rebuilt when a file's time changes, so a build writes only the
// files whose bytes changed (and removes the ones no longer made): built again from the same
// sources, dist/ is left as it was and nothing is relinked.
import * as esbuild from "esbuild";
import { copyFile, mkdir, readdir, readFile, rm, writeFile } from "node:fs/promises";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(here, "dist");
const watch = process.argv.includes("--watch");
// Watching writes straight into dist/; a build goes to a folder of its own first.
const out = watch ? dist : join(here, "dist.new");

await rm(out, { recursive: true, force: true });
await mkdir(out, { recursive: true });
await copyFile(join(here, "index.html"), join(out, "index.html"));

const options = {
  entryPoints: { app: join(here, "src/main.tsx") },
  bundle: true,
  format: "esm",
  target: ["chrome110", "safari16"],
  outdir: out,
  minify: !watch,
  sourcemap: false,
  legalComments: "none",
  loader: { ".woff2": "file", ".woff": "file" },
  assetNames: "fonts/[name]-[hash]",
  define: { "process.env.NODE_ENV": watch ? '"development"' : '"production"' },
  logLevel: "info",
};

if (watch) {
  const ctx = await esbuild.context(options);
  await ctx.watch();
} else {
  await esbuild.build(options);
  await syncInto(out, dist);
  await rm(out, { recursive: true, force: true });
}

async function filesBelow(dir) {
  const entries = await readdir(dir, { recursive: true, withFileTypes: true }).catch(() => []);
  return entries.filter((e) => e.isFile()).map((e) => relative(dir, join(e.path ?? e.parentPath, e.name)));
}

async function syncInto(from, to) {
  const made = await filesBelow(from);
  for (const rel of made) {
    const bytes = await readFile(join(from, rel));
    const old = await readFile(join(to, rel)).catch(() => null);
    if (old && old.equals(bytes)) continue;
    await mkdir(dirname(join(to, rel)), { recursive: true });
    await writeFile(join(to, rel), bytes);
  }
  const keep = new Set(made);
  for (const rel of await filesBelow(to)) {
    if (!keep.has(rel)) await rm(join(to, rel));
  }
}
