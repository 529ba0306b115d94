// Run with: node --test browser-tests/native/window.e2e.mjs (needs the sharing commands answered in the window).
// The real t-vano window on a private X screen: the page comes over the program's own scheme,
// its start-up commands are answered (the device number replaces "Yükleniyor…" and no load error
// shows), and a screenshot of the main screen is kept.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { buildDir } from "./harness.mjs";

const CI = process.env.CI === "true";
const dir = buildDir();
const tvano = dir && join(dir, "src/app/program/t-vano");
const shot = dir && join(dir, "testing/ryn_x_window_shot");
const missing = [!(tvano && existsSync(tvano)) && "t-vano", !(shot && existsSync(shot)) && "ryn_x_window_shot", !existsSync("/usr/bin/Xvfb") && "Xvfb"].filter(Boolean);
if (missing.length && CI) throw new Error(`missing: ${missing.join(", ")}`);
const skip = missing.length ? `missing: ${missing.join(", ")}` : false;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function readPpm(path) {
  const buf = readFileSync(path);
  const m = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(buf.subarray(0, 64).toString("latin1"));
  return { w: Number(m[1]), h: Number(m[2]), px: buf.subarray(m[0].length) };
}

// Pixels of a colour within a small distance, in a rectangle.
function count(img, rect, rgb, tol = 6) {
  let n = 0;
  for (let y = rect.y; y < rect.y + rect.h; y++) {
    for (let x = rect.x; x < rect.x + rect.w; x++) {
      const i = (y * img.w + x) * 3;
      if (Math.abs(img.px[i] - rgb[0]) <= tol && Math.abs(img.px[i + 1] - rgb[1]) <= tol && Math.abs(img.px[i + 2] - rgb[2]) <= tol) n++;
    }
  }
  return n;
}

describe("the program's window", { skip }, () => {
  let xvfb;
  let display;
  let child;
  const data = mkdtempSync(join(tmpdir(), "ryn-window-"));

  before(async () => {
    xvfb = spawn("/usr/bin/Xvfb", ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"], { stdio: ["ignore", "ignore", "ignore", "pipe"] });
    display = await new Promise((res, rej) => {
      let t = "";
      xvfb.stdio[3].on("data", (d) => {
        t += d;
        if (t.includes("\n")) res(`:${t.trim()}`);
      });
      xvfb.once("exit", (c) => rej(new Error(`Xvfb ended (${c})`)));
    });
  });

  after(async () => {
    if (child && child.exitCode === null) {
      child.kill("SIGTERM");
      await Promise.race([new Promise((r) => child.once("exit", r)), sleep(5000)]);
      if (child.exitCode === null) child.kill("SIGKILL");
    }
    xvfb?.kill("SIGTERM");
    rmSync(data, { recursive: true, force: true });
  });

  test("the main screen loads and its start-up commands are answered", async () => {
    // WebKitGTK's own leaks and its false dynamic-type reports are known to the sanitizers; any
    // other report still ends the program.
    const supp = (name) => new URL(`../../../testing/${name}`, import.meta.url).pathname;
    const withSupp = (inherited, file) => (inherited ? `${inherited}:` : "") + `suppressions=${supp(file)}`;
    const env = {
      ...process.env,
      DISPLAY: display,
      XDG_DATA_HOME: data,
      XDG_RUNTIME_DIR: data,
      HOME: data,
      UBSAN_OPTIONS: withSupp(process.env.UBSAN_OPTIONS, "ubsan_desktop.supp"),
      LSAN_OPTIONS: withSupp(process.env.LSAN_OPTIONS, "lsan_desktop.supp"),
    };
    child = spawn(tvano, [], { env, stdio: ["ignore", "ignore", "pipe"] });
    let err = "";
    child.stderr.on("data", (d) => (err += d));
    let win = "";
    for (let i = 0; i < 300 && !win; i++) {
      const r = spawnSync("xdotool", ["search", "--onlyvisible", "--name", "^T-VANO$"], { env, encoding: "utf8" });
      win = (r.stdout ?? "").trim().split("\n")[0] ?? "";
      if (!win) await sleep(100);
    }
    assert.ok(win, "the window did not appear");
    const path = join(tmpdir(), `t-vano-main-screen-${process.pid}.ppm`);
    let img = null;
    // The page is ready when its sidebar is drawn and the host card shows the number in large
    // dark figures instead of the small grey "Yükleniyor…".
    for (let i = 0; i < 60; i++) {
      await sleep(500);
      const r = spawnSync(shot, [win, path], { env, encoding: "utf8" });
      if (r.status !== 0) continue;
      img = readPpm(path);
      const sidebar = count(img, { x: 10, y: 200, w: 180, h: 200 }, [0xed, 0xf1, 0xf7]);
      const dark = count(img, { x: 240, y: 60, w: 360, h: 260 }, [0x0f, 0x1f, 0x3d], 40);
      if (sidebar > 10000 && dark > 800) break;
      img = null;
    }
    assert.ok(img, "the main screen did not come up with the device number");
    // No start-up load error (its alert draws the error colour).
    assert.equal(count(img, { x: 208, y: 0, w: img.w - 208, h: img.h }, [0xc2, 0x0d, 0x2d], 20), 0);
    console.log(`screenshot of the main screen: ${path}`);

    // The program ran without a sanitizer report (its clean end is the program tests' to check;
    // here it is only stopped).
    const ended = new Promise((r) => child.once("exit", (code, signal) => r({ code, signal })));
    child.kill("SIGTERM");
    const end = await Promise.race([ended, sleep(60000).then(() => null)]);
    assert.ok(end, "the program did not end on SIGTERM");
    assert.doesNotMatch(err, /ERROR: AddressSanitizer|runtime error:/, err);
  });
});
