// Drawing the remote screen at 1080p30, in the program's own window (the real t-vano program: GTK
// and WebKitGTK on a private X screen) and in Debian's Chromium (a viewer test shell's page): the
// small loopback host program shares a private 1920×1080 X screen whose marker block flips between
// white and black. Figures per viewer:
//   - pictures drawn per second while a block beside the marker changes 60 times a second (the
//     host sends at most 30 pictures a second);
//   - per-picture drawing time p50/p99 (the page's own figure: from a picture's turn to its pixels
//     on the canvas; a page that does not tell it has its 2D canvas calls timed instead);
//   - glass-to-glass p50/p99: from the block's change on the host's X screen to the canvas holding
//     it (read right after each picture is drawn), for single flips a few hundred ms apart.
// A benchmark: it prints its figures beside the goals and the machine's load, and fails only when it
// cannot measure at all.
//   node tools/bench-draw.mjs [seconds-of-flipping] [single-flips] [viewers: window,chromium]
// Needs the built programs (RYN_BUILD_DIR, default build/asan; RYN_TVANO for another t-vano
// program), Debian's Chromium, Xvfb and xdotool.
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { launch } from "../browser-tests/browser.mjs";
import { E2EHost, TestShell, XScreen, buildDir, nativePrograms, spawnTied, until } from "../browser-tests/native/harness.mjs";
import { firstPictureLines, hostStartupSteps } from "./first-picture-steps.mjs";

const seconds = Number(process.argv[2] ?? 10);
const singleFlips = Number(process.argv[3] ?? 60);
const viewers = (process.argv[4] ?? "window,chromium").split(",");
const programs = nativePrograms({ e2eHost: true });
if (programs.skip) {
  console.error(programs.skip);
  process.exit(1);
}
const tvano = process.env.RYN_TVANO || join(buildDir(), "src/app/program/t-vano");
const probePath = new URL("./draw-probe.js", import.meta.url).pathname;
const probeScript = readFileSync(probePath, "utf8");

const shot = join(buildDir(), "testing/ryn_x_window_shot");

function readPpm(path) {
  const buf = readFileSync(path);
  const m = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(buf.subarray(0, 64).toString("latin1"));
  return { w: Number(m[1]), h: Number(m[2]), px: buf.subarray(m[0].length) };
}

// Pixels of a colour (within 6 levels) in a rectangle of a window's picture.
function count(img, rect, rgb) {
  let n = 0;
  for (let y = rect.y; y < Math.min(rect.y + rect.h, img.h); y++) {
    for (let x = rect.x; x < Math.min(rect.x + rect.w, img.w); x++) {
      const i = (y * img.w + x) * 3;
      if (Math.abs(img.px[i] - rgb[0]) <= 6 && Math.abs(img.px[i + 1] - rgb[1]) <= 6 && Math.abs(img.px[i + 2] - rgb[2]) <= 6) n++;
    }
  }
  return n;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const load = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
const ms = (sorted, p) => (sorted.length ? `${Math.round(pct(sorted, p) * 10) / 10} ms` : "not measured");

// What the probe reported, from its console lines.
class Probe {
  draws = [];
  seen = [];
  line(text) {
    const at = text.indexOf("RYN_DRAW_PROBE ");
    if (at < 0) return;
    try {
      const r = JSON.parse(text.slice(at + "RYN_DRAW_PROBE ".length));
      this.draws.push(...r.draws);
      this.seen.push(...r.seen);
    } catch {
      // A line cut short; the next one carries on.
    }
  }
}

// The picture window's flips, each with the instant the X server had done it.
class Flipper {
  constructor(screen) {
    this.screen = screen;
    this.flipped = [];
    createInterface({ input: screen.picture.stdout }).on("line", (l) => {
      const m = /^flipped (\d+)$/.exec(l);
      if (m) this.flipped.push(Number(m[1]));
    });
  }

  flip() {
    this.screen.picture.stdin.write("flip\n");
  }

  // A change beside the block, every one different.
  step() {
    this.screen.picture.stdin.write("step\n");
  }

  // The block's colour after the nth flip (it starts black; the first flip makes it white).
  static white(n) {
    return n % 2 === 0;
  }
}

async function measure(name, probe, flipper) {
  const from = (t) => probe.draws.filter((d) => d[0] >= t);
  // The first picture must be on the canvas (the host sends more only when its screen changes).
  await until(`${name}: a picture on the canvas`, () => probe.draws.length > 0, 60000);
  await sleep(2000);

  // Rate and drawing time while the screen changes 60 times a second.
  const loadBefore = load();
  const start = Date.now();
  for (let next = start; Date.now() - start < seconds * 1000; ) {
    flipper.step();
    next += 1000 / 60;
    await sleep(Math.max(0, next - Date.now()));
  }
  const end = Date.now();
  await sleep(1000);
  const during = from(start).filter((d) => d[0] <= end + 200);
  const rate = (during.length * 1000) / (end - start);
  const times = during.map((d) => d[1]).sort((a, b) => a - b);
  const how = [...new Set(during.map((d) => d[2]))].join(", ");
  const size = during.length ? `${during[during.length - 1][3]}x${during[during.length - 1][4]}` : "-";
  const loadAfterRate = load();

  // Glass to glass: single flips, far enough apart to tell them apart; two first, unmeasured, so
  // the canvas shows the block as the screen has it.
  for (let i = 0; i < 2; i++) {
    flipper.flip();
    await sleep(500);
  }
  probe.seen = [];
  const latencies = [];
  for (let i = 0; i < singleFlips; i++) {
    const index = flipper.flipped.length;
    flipper.flip();
    await until("the flip on the host's screen", () => flipper.flipped.length > index, 5000);
    const at = flipper.flipped[index];
    const white = Flipper.white(index);
    let shown = null;
    const deadline = Date.now() + 1500;
    while (shown === null && Date.now() < deadline) {
      await sleep(20);
      shown = probe.seen.find((s) => s[0] >= at - 5 && s[1] === (white ? 1 : 0)) ?? null;
    }
    if (shown) latencies.push(shown[0] - at);
    probe.seen = probe.seen.filter((s) => s[0] > (shown ? shown[0] : at));
    await sleep(250 + Math.random() * 100);
  }
  latencies.sort((a, b) => a - b);
  const loadAfter = load();

  console.log(`${name}: canvas ${size}, drawn by ${how || "-"}; load ${loadBefore} → ${loadAfterRate} → ${loadAfter} on ${navigatorCpus()} processors`);
  console.log(`${name}: pictures drawn per second at 1080p30: ${rate.toFixed(1)} (goal ≥ 29)`);
  console.log(`${name}: drawing time per 1080p picture: p50 ${ms(times, 50)}, p99 ${ms(times, 99)} over ${times.length} pictures (goal p99 < 33 ms, one picture's time at 30 a second)`);
  console.log(`${name}: glass-to-glass latency: p50 ${ms(latencies, 50)}, p99 ${ms(latencies, 99)}, ${latencies.length}/${singleFlips} flips seen (goal p99 < 50 ms)`);
}

function navigatorCpus() {
  return spawnSync("nproc", { encoding: "utf8" }).stdout.trim();
}

// The viewer test shell's page in Chromium, the probe running before the page.
async function inChromium(host, flipper) {
  const viewer = await TestShell.start(programs, { name: "viewer" });
  const browser = await launch();
  try {
    const target = host.address;
    await viewer.trustHost(target);
    await sleep(500);
    const context = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
    await context.addInitScript({ content: probeScript });
    const page = await context.newPage();
    const probe = new Probe();
    page.on("console", (m) => probe.line(m.text()));
    await page.goto(viewer.url);
    await page.getByLabel("Karşı tarafın numarası ya da adresi").fill(target);
    await page.getByRole("button", { name: "Bağlan", exact: true }).click();
    await page.locator('canvas.remote-canvas[data-phase="akiyor"]').waitFor({ timeout: 30000 });
    await measure("Chromium", probe, flipper);
    await page.getByRole("button", { name: "Bağlantıyı Kes" }).click();
    await sleep(500);
    await context.close();
  } finally {
    await browser.close();
    await viewer.close();
  }
}

// The real program's window on a screen of its own, driven with xdotool as a user would.
async function inWindow(host, flipper) {
  if (!existsSync(tvano)) throw new Error(`no t-vano program at ${tvano}`);
  const screen = await XScreen.start(programs, { width: 1920, height: 1080, picture: false });
  const data = mkdtempSync(join(tmpdir(), "ryn-bench-draw-"));
  const env = { ...process.env, DISPLAY: screen.display, XDG_DATA_HOME: data, XDG_RUNTIME_DIR: data, HOME: data, RYN_PAGE_PROBE: probePath };
  const child = spawnTied(tvano, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  const probe = new Probe();
  const log = [];
  createInterface({ input: child.stdout }).on("line", (l) => probe.line(l));
  // WebKitGTK writes the page's console messages to standard error.
  createInterface({ input: child.stderr }).on("line", (l) => {
    if (l.includes("RYN_DRAW_PROBE ")) probe.line(l);
    else log.push(l);
  });
  const xdotool = (...args) => {
    const r = spawnSync("xdotool", args, { env, encoding: "utf8" });
    if (r.status !== 0) throw new Error(`xdotool ${args.join(" ")}: ${r.stderr}`);
    return r.stdout.trim();
  };
  try {
    const win = await until(
      "the program's window",
      () => {
        if (child.exitCode !== null) throw new Error(`the program ended:\n${log.join("\n")}`);
        const r = spawnSync("xdotool", ["search", "--onlyvisible", "--name", "^T-VANO$"], { env, encoding: "utf8" });
        return (r.stdout ?? "").trim().split("\n")[0];
      },
      120000,
    );
    // The window as a user would have it for a remote screen: filling the screen.
    xdotool("windowmove", win, "0", "0");
    xdotool("windowsize", win, "1920", "1080");
    // The main screen is up once its sidebar shows; the connect field has the focus then.
    const shotPath = join(data, "shot.ppm");
    const picture = () => {
      const r = spawnSync(shot, [win, shotPath], { env, encoding: "utf8" });
      return r.status === 0 ? readPpm(shotPath) : null;
    };
    const sidebar = (img) => count(img, { x: 10, y: 200, w: 180, h: 200 }, [0xed, 0xf1, 0xf7]);
    await until("the main screen", () => {
      const img = picture();
      return img && sidebar(img) > 10000;
    }, 120000);
    await sleep(1000);
    xdotool("windowfocus", "--sync", win);
    xdotool("type", "--delay", "20", host.address);
    xdotool("key", "Return");
    // The identity question's backdrop dims the sidebar; it starts on "Vazgeç", the next button is
    // "Güven ve bağlan".
    await until("the identity question", () => {
      const img = picture();
      return img && sidebar(img) < 1000;
    }, 60000);
    const linesBefore = host.lines.length;
    xdotool("key", "Tab");
    xdotool("key", "Return");
    // Admission to the first picture on the window's canvas, with the host's start-up steps.
    await until("the program's window: a picture on the canvas", () => probe.draws.length > 0, 60000);
    const steps = await hostStartupSteps(host, linesBefore);
    for (const line of firstPictureLines("in the program's window", steps, probe.draws[0][0], `load ${load()} on ${navigatorCpus()} processors`)) {
      console.log(`the program's window: ${line}`);
    }
    await measure("the program's window", probe, flipper);
  } catch (e) {
    e.message += `\n-- program log:\n${log.slice(-40).join("\n")}`;
    throw e;
  } finally {
    child.kill("SIGTERM");
    await new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.once("exit", r)));
    rmSync(data, { recursive: true, force: true });
    await screen.close();
  }
}

const screen = await XScreen.start(programs, { width: 1920, height: 1080 });
const host = await E2EHost.start(programs, { monitor: true, display: screen.display });
const flipper = new Flipper(screen);
let failed = false;
try {
  for (const v of viewers) {
    try {
      if (v === "window") await inWindow(host, flipper);
      else if (v === "chromium") await inChromium(host, flipper);
      else throw new Error(`unknown viewer ${v}`);
    } catch (e) {
      failed = true;
      console.log(`${v}: not measured: ${e.message}`);
    }
    await sleep(1000);
  }
} finally {
  await host.close();
  await screen.close();
}
process.exit(failed ? 1 : 0);
