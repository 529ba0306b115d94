// The program on a machine without a display. Two private X screens: on the first, a window worth
// seeing (tools/demo-desktop.py) and a host sharing that screen (the loopback test shell of the
// same program, answered by command); on the second, the t-vano viewer window, connected to the
// host over loopback by typing into its page. Once the shared picture shows in the viewer, a
// screenshot of the viewer window is written and its path printed, and both sides end. Each step
// prints how long it took.
//   node tools/demo.mjs <build-dir> [out.png]
// An empty out.png means the default, a new file in the temporary folder. With --check, a PNG the
// demo wrote is read back and the command ends 0 only when it shows the shared window's colours:
//   node tools/demo.mjs --check shot.png
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import { deflateSync, inflateSync } from "node:zlib";
import { freePort, TestShell } from "../browser-tests/native/harness.mjs";
import { firstOrTimeout } from "./first-or-timeout.mjs";

const build = resolve(process.argv[2] ?? "build/release");
// `||`, not `??`: scripts pass an empty argument when the user gave none.
const out = resolve(process.argv[3] || join(tmpdir(), `t-vano-${Date.now()}.png`));
const bin = (rel) => join(build, rel);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function parsePpm(ppm) {
  const header = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(ppm.subarray(0, 64).toString("latin1"));
  if (!header) throw new Error("not a PPM file");
  return { w: Number(header[1]), h: Number(header[2]), pixels: ppm.subarray(header[0].length) };
}

// PPM (P6) to PNG, with node's own zlib.
function ppmToPng(ppm) {
  const { w, h, pixels } = parsePpm(ppm);
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) pixels.copy(raw, y * (w * 3 + 1) + 1, y * w * 3, (y + 1) * w * 3);
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 255] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const c = Buffer.alloc(4);
    c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// An 8-bit RGB PNG (as ppmToPng writes it) to pixels; rows may use any of the five filters.
function parsePng(png) {
  if (png.length < 8 || png.readUInt32BE(0) !== 0x89504e47) throw new Error("not a PNG file");
  let w = 0;
  let h = 0;
  const idat = [];
  for (let at = 8; at + 8 <= png.length; ) {
    const len = png.readUInt32BE(at);
    const type = png.toString("latin1", at + 4, at + 8);
    const data = png.subarray(at + 8, at + 8 + len);
    if (type === "IHDR") {
      w = data.readUInt32BE(0);
      h = data.readUInt32BE(4);
      if (data[8] !== 8 || data[9] !== 2 || data[12] !== 0) throw new Error("not an 8-bit RGB PNG");
    } else if (type === "IDAT") idat.push(data);
    at += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = w * 3;
  if (!w || !h || raw.length !== (stride + 1) * h) throw new Error("PNG image data has the wrong size");
  const pixels = Buffer.alloc(stride * h);
  for (let y = 0; y < h; y++) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const a = x >= 3 ? pixels[y * stride + x - 3] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= 3 && y > 0 ? pixels[(y - 1) * stride + x - 3] : 0;
      const p = a + b - c;
      const pa = Math.abs(p - a);
      const pb = Math.abs(p - b);
      const pc = Math.abs(p - c);
      const predicted = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][filter];
      if (predicted === undefined) throw new Error(`PNG row filter ${filter} unknown`);
      pixels[y * stride + x] = (raw[y * (stride + 1) + 1 + x] + predicted) & 255;
    }
  }
  return { w, h, pixels };
}

function xdotool(display, ...args) {
  const r = spawnSync("xdotool", args, { env: { ...process.env, DISPLAY: display }, encoding: "utf8" });
  return { ok: r.status === 0, out: (r.stdout ?? "").trim() };
}

const started = Date.now();
let stepStart = started;
const seconds = (ms) => (ms / 1000).toFixed(1);
// One line per finished step: time since the start, the step, how long it took.
function step(text) {
  const now = Date.now();
  console.log(`[${seconds(now - started).padStart(5)} s] ${text} (${seconds(now - stepStart)} s)`);
  stepStart = now;
}

async function privateScreen() {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"], { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  const display = await new Promise((res, rej) => {
    let t = "";
    xvfb.stdio[3].on("data", (d) => {
      t += d;
      if (t.includes("\n")) res(`:${t.trim()}`);
    });
    xvfb.once("exit", (c) => rej(new Error(`Xvfb ended (${c})`)));
  });
  return { xvfb, display };
}

// The card colours of tools/demo-desktop.py; the picture counts as shown once each of them covers
// a good patch of the viewer window (video coding moves colours a little, hence the tolerance).
const CARD_COLOURS = [
  [242, 142, 43],
  [89, 161, 79],
  [225, 87, 89],
];
function showsSharedPicture({ w, h, pixels }) {
  const need = Math.floor(w * h * 0.005);
  return CARD_COLOURS.every(([r, g, b]) => {
    let n = 0;
    for (let i = 0; i + 2 < pixels.length && n < need; i += 3) {
      if (Math.abs(pixels[i] - r) < 40 && Math.abs(pixels[i + 1] - g) < 40 && Math.abs(pixels[i + 2] - b) < 40) n++;
    }
    return n >= need;
  });
}

// Share of pixels that are clearly darker than in `before` (a dialog's backdrop dims the page).
function dimmedShare(before, now) {
  if (before.w !== now.w || before.h !== now.h) return 0;
  let n = 0;
  for (let i = 0; i + 2 < now.pixels.length; i += 3) {
    const was = before.pixels[i] + before.pixels[i + 1] + before.pixels[i + 2];
    const is = now.pixels[i] + now.pixels[i + 1] + now.pixels[i + 2];
    if (is < was - 45) n++;
  }
  return n / (now.w * now.h);
}

async function waitFor(what, ms, probe, every = 250) {
  const until = Date.now() + ms;
  for (;;) {
    const got = await probe();
    if (got) return got;
    if (Date.now() > until) throw new Error(`${what} did not happen within ${ms / 1000} s`);
    await sleep(every);
  }
}

if (process.argv[2] === "--check") {
  const file = process.argv[3] || "";
  let shows = false;
  try {
    shows = showsSharedPicture(parsePng(readFileSync(file)));
    console.log(shows ? `${file} shows the shared window's colours` : `${file} does not show the shared window's colours`);
  } catch (e) {
    console.error(`${file}: ${e.message}`);
  }
  process.exit(shows ? 0 : 1);
}

const programs = { shell: bin("src/app/program/t-vano-test-shell") };
const shotTool = bin("testing/ryn_x_window_shot");
const here = dirname(fileURLToPath(import.meta.url));
const hostScreen = await privateScreen();
const viewerScreen = await privateScreen();
step(`private X screens: ${hostScreen.display} (shared by the host), ${viewerScreen.display} (the viewer window)`);

let desktop;
let host;
let viewer;
let win = "";
const viewerData = mkdtempSync(join(tmpdir(), "t-vano-viewer-"));
const ppm = join(viewerData, "shot.ppm");
const findWindow = () => xdotool(viewerScreen.display, "search", "--onlyvisible", "--name", "^T-VANO$").out.split("\n")[0] ?? "";
// The window first found can be replaced while the program starts up: a failed shot looks again.
function shoot() {
  for (let attempt = 0; ; attempt++) {
    const shot = spawnSync(shotTool, [win, ppm], { env: { ...process.env, DISPLAY: viewerScreen.display }, encoding: "utf8" });
    if (shot.status === 0) return readFileSync(ppm);
    const again = findWindow();
    if (attempt === 2 || !again) throw new Error(`screenshot failed: ${shot.stderr.trim()}`);
    win = again;
  }
}
function writeShot() {
  writeFileSync(out, ppmToPng(shoot()));
}
let failed = false;
let closing = false;
try {
  // Something to share: a window with text and colour on the host's screen.
  desktop = spawn("/usr/bin/python3", [join(here, "demo-desktop.py")], {
    env: { ...process.env, DISPLAY: hostScreen.display },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const drawn = await firstOrTimeout(
    [
      new Promise((res) => createInterface({ input: desktop.stdout }).on("line", (l) => l === "ready" && res(true))),
      new Promise((res) => desktop.once("exit", () => res(false))),
    ],
    30000,
    false,
  );
  step(drawn ? "a window drawn on the host's screen" : "no window on the host's screen (python3-gi with GTK 3 missing?); sharing it empty");

  const port = await freePort();
  // The host: the loopback shell of the same program, sharing the host's screen.
  let sharing = false;
  try {
    if (!existsSync(programs.shell)) throw new Error(`${programs.shell} is missing`);
    host = await TestShell.start(programs, { env: { DISPLAY: hostScreen.display }, name: "host" });
    await host.invoke("settings_set", { payload: { port }, newPin: null });
    await host.invoke("host_start", { port: null });
    sharing = true;
    step(`host sharing ${hostScreen.display} on 127.0.0.1:${port}`);
  } catch (e) {
    step(`no host sharing in this build (${e.message.split("\n")[0]}); showing the viewer's main screen only`);
  }

  viewer = spawn(bin("src/app/program/t-vano"), [], {
    env: { ...process.env, DISPLAY: viewerScreen.display, XDG_DATA_HOME: viewerData, XDG_RUNTIME_DIR: viewerData, HOME: viewerData },
    stdio: ["ignore", "ignore", "pipe"],
  });
  const viewerErrors = [];
  createInterface({ input: viewer.stderr }).on("line", (l) => viewerErrors.push(l));
  viewer.once("exit", (code, signal) => {
    if (!closing) console.error(`the viewer ended early (${signal ?? code}):\n${viewerErrors.slice(-60).join("\n")}`);
  });
  win = await waitFor("the viewer window's appearing", 60000, findWindow);
  // The page is up once the window shows more than one colour and then holds (almost) still; a
  // page that keeps moving is taken as it is after a while.
  let last = null;
  await waitFor("the viewer page's loading", 20000, () => {
    const now = parsePpm(shoot());
    const p = now.pixels;
    let varied = false;
    for (let i = 0; i + 2 < p.length && !varied; i += 3 * 97) varied = p[i] !== p[0] || p[i + 1] !== p[1] || p[i + 2] !== p[2];
    let changed = 0;
    if (last && last.pixels.length === p.length) for (let i = 0; i < p.length; i += 3) changed += p[i] !== last.pixels[i] ? 1 : 0;
    const still = last !== null && last.pixels.length === p.length && changed < (now.w * now.h) / 200;
    last = now;
    return varied && still;
  }, 500).catch((e) => {
    if (!/did not happen/.test(e.message)) throw e;
  });
  step("viewer window and page up");

  if (sharing) {
    // The connect field has the focus once the page is up; the identity question starts on "Vazgeç".
    xdotool(viewerScreen.display, "windowfocus", "--sync", win);
    xdotool(viewerScreen.display, "type", "--delay", "20", `127.0.0.1:${port}`);
    const before = parsePpm(shoot());
    xdotool(viewerScreen.display, "key", "Return");
    const approving = waitFor("a connection request's reaching the host", 90000, async () => {
      const s = await host.invoke("host_status");
      if (!s.pending_consent) return false;
      await host.invoke("consent_respond", { requestId: s.pending_consent.request_id, approve: true });
      return true;
    });
    approving.catch(() => {});
    // The identity question dims the page behind it.
    await waitFor("the identity question's appearing", 60000, () => dimmedShare(before, parsePpm(shoot())) > 0.5);
    await sleep(300);
    step("connecting: the host's identity asked");
    xdotool(viewerScreen.display, "key", "Tab");
    xdotool(viewerScreen.display, "key", "Return");
    await approving;
    step("identity trusted, connection approved on the host");
    try {
      await waitFor("the shared picture's showing", 90000, () => showsSharedPicture(parsePpm(shoot())), 500);
      step("the host's screen shown in the viewer window");
    } catch (e) {
      failed = true;
      step(`${e.message}; the screenshot shows what the window showed then`);
    }
  }
  writeShot();
  step("screenshot written");
  console.log(`screenshot of the viewer window: ${out}`);
  // The host stops sharing, which ends the viewer's session; then the viewer window is closed.
  if (sharing) await host.invoke("host_stop").catch(() => {});
  await sleep(1000);
  closing = true;
  xdotool(viewerScreen.display, "windowclose", win);
  await new Promise((r) => {
    const t = setTimeout(() => {
      viewer.kill("SIGTERM");
      r();
    }, 5000);
    viewer.once("exit", () => {
      clearTimeout(t);
      r();
    });
  });
  step("both sides ended");
} catch (e) {
  failed = true;
  console.error(`demo failed: ${e.message}`);
  if (win) {
    try {
      writeShot();
      console.log(`screenshot of the viewer window as it was: ${out}`);
    } catch {}
  }
} finally {
  closing = true;
  if (viewer && viewer.exitCode === null) viewer.kill("SIGKILL");
  await host?.close();
  if (desktop && desktop.exitCode === null) desktop.kill("SIGTERM");
  hostScreen.xvfb.kill("SIGTERM");
  viewerScreen.xvfb.kill("SIGTERM");
  rmSync(viewerData, { recursive: true, force: true });
}
if (failed) process.exitCode = 1;
// Everything the demo started has ended, so node ends now. Something still holding it (a timer, a
// pipe, a child) would keep the README's command waiting for nothing: it is named, and the demo fails.
const heldOpenAfterMs = 5000;
setTimeout(() => {
  const holders = process.getActiveResourcesInfo();
  console.error(`demo: its work ended ${heldOpenAfterMs / 1000} s ago, yet node is still held open by: ${holders.join(", ")}`);
  process.exit(1);
}, heldOpenAfterMs).unref();
