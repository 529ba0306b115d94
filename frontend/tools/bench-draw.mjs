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
import { existsSync, readFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { launch } from "../browser-tests/browser.mjs";
import { E2EHost, TestShell, XScreen, nativePrograms, until } from "../browser-tests/native/harness.mjs";
import { ProgramWindow, sidebar, windowPrograms } from "../browser-tests/native/program-window.mjs";
import { connectPage, trustedViewerPage } from "../browser-tests/native/viewer-page.mjs";
import { firstPictureLines, firstPictureStepLine, hostStartupSteps, viewerNativeSteps } from "./first-picture-steps.mjs";

const seconds = Number(process.argv[2] ?? 10);
const singleFlips = Number(process.argv[3] ?? 60);
const viewers = (process.argv[4] ?? "window,chromium").split(",");
const programs = nativePrograms({ e2eHost: true });
if (programs.skip) {
  console.error(programs.skip);
  process.exit(1);
}
const windowed = { ...windowPrograms(), ...(process.env.RYN_TVANO ? { tvano: process.env.RYN_TVANO } : {}) };
const probePath = new URL("./draw-probe.js", import.meta.url).pathname;
const probeScript = readFileSync(probePath, "utf8");

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const load = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
const ms = (sorted, p) => (sorted.length ? `${Math.round(pct(sorted, p) * 10) / 10} ms` : "not measured");

// What the probe reported, from its console lines.
class Probe {
  draws = [];
  seen = [];
  firstPicture = null;
  line(text) {
    const first = text.indexOf("RYN_FIRST_PICTURE ");
    if (first >= 0) {
      try {
        this.firstPicture = JSON.parse(text.slice(first + "RYN_FIRST_PICTURE ".length));
      } catch {
        // A line cut short.
      }
      return;
    }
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
  const viewer = await TestShell.start(programs, { name: "viewer", env: { RYN_FIRST_PICTURE_STEPS: "1" } });
  const browser = await launch();
  try {
    const probe = new Probe();
    const { context, page } = await trustedViewerPage(browser, viewer, host.address, {
      initScript: probeScript,
      onConsole: (m) => probe.line(m.text()),
    });
    const linesBefore = host.lines.length;
    await connectPage(page, host.address);
    await until("Chromium: its first picture's steps", () => probe.firstPicture?.painted, 10000).catch(() => {});
    const steps = await hostStartupSteps(host, linesBefore);
    console.log(`Chromium: ${firstPictureStepLine("in Chromium", { page: probe.firstPicture, native: viewerNativeSteps(viewer.log), host: steps })}`);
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
  if (!existsSync(windowed.tvano)) throw new Error(`no t-vano program at ${windowed.tvano}`);
  const screen = await XScreen.start(programs, { width: 1920, height: 1080, picture: false });
  const probe = new Probe();
  // WebKitGTK writes the page's console messages to standard error.
  const w = ProgramWindow.start(screen, {
    programs: windowed,
    env: { RYN_PAGE_PROBE: probePath, RYN_FIRST_PICTURE_STEPS: "1" },
    stdout: "pipe",
    onStderr: (l) => (l.includes("RYN_DRAW_PROBE ") || l.includes("RYN_FIRST_PICTURE ")) && (probe.line(l), true),
  });
  createInterface({ input: w.child.stdout }).on("line", (l) => probe.line(l));
  try {
    const win = await w.windowId();
    // The window as a user would have it for a remote screen: filling the screen.
    w.xdotool("windowmove", win, "0", "0");
    w.xdotool("windowsize", win, "1920", "1080");
    // The main screen is up once its sidebar shows.
    await w.pictureWhere("the main screen", (img) => sidebar(img) > 10000);
    await sleep(1000);
    const linesBefore = host.lines.length;
    await w.connectTo(host.address, 60000);
    // Admission to the first picture on the window's canvas, with the host's start-up steps.
    await until("the program's window: a picture on the canvas", () => probe.draws.length > 0, 60000);
    const steps = await hostStartupSteps(host, linesBefore);
    for (const line of firstPictureLines("in the program's window", steps, probe.draws[0][0], `load ${load()} on ${navigatorCpus()} processors`)) {
      console.log(`the program's window: ${line}`);
    }
    await until("the program's window: its first picture's steps", () => probe.firstPicture?.painted, 5000).catch(() => {});
    console.log(`the program's window: ${firstPictureStepLine("in the program's window", { page: probe.firstPicture, native: viewerNativeSteps(w.log), host: steps })}`);
    await measure("the program's window", probe, flipper);
  } catch (e) {
    e.message += `\n-- program log:\n${w.log.slice(-40).join("\n")}`;
    throw e;
  } finally {
    await w.end("SIGTERM");
    await w.cleanup();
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
