// Real native sides for the browser tests: a private Xvfb with a known picture, and t-vano's loopback
// test shells (one per role, each with its own data folder), found in the build tree.
import { execFile, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

const CI = process.env.CI === "true";

// Starts a program that ends with this test process however that ends (a failed assertion, a
// crash or a kill at the time limit, when no clean-up runs): the kernel sends it `signal` once this
// process is gone. setpriv asks for that and then becomes the program, so the pid is the program's.
export function spawnTied(program, args, options, signal = "KILL") {
  return spawn("setpriv", ["--pdeathsig", signal, "--", program, ...args], options);
}

// The build tree: RYN_BUILD_DIR, else the usual sanitizer tree of the checkout.
export function buildDir() {
  const dir = process.env.RYN_BUILD_DIR || new URL("../../../build/asan", import.meta.url).pathname;
  return existsSync(dir) ? dir : null;
}

function findFile(dir, name, depth = 4) {
  if (!dir || depth < 0) return null;
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, entry.name);
    if (entry.isFile() && entry.name === name) return p;
  }
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    if (entry.isDirectory() && !entry.name.startsWith(".") && entry.name !== "CMakeFiles" && entry.name !== "_deps") {
      const found = findFile(join(dir, entry.name), name, depth - 1);
      if (found) return found;
    }
  }
  return null;
}

// The programs the tests need, or why they cannot run. Under CI a missing program fails the test.
// `x: false` for tests that need no X screen; `e2eHost: true` for those that talk to the small
// loopback host program instead of a sharing test shell.
export function nativePrograms({ x = true, e2eHost = false } = {}) {
  const dir = buildDir();
  const shell = process.env.RYN_TEST_SHELL_BIN || findFile(dir, "t-vano-test-shell");
  const picture = x ? findFile(dir, "ryn_x_picture_window") : null;
  const xvfb = x ? ["/usr/bin/Xvfb"].find((p) => existsSync(p)) : null;
  const host = e2eHost ? findFile(dir, "ryn_e2e_host") : null;
  const missing = [
    !shell && "t-vano-test-shell",
    x && !picture && "ryn_x_picture_window",
    x && !xvfb && "Xvfb",
    e2eHost && !host && "ryn_e2e_host",
  ].filter(Boolean);
  if (missing.length > 0) {
    const reason = `missing: ${missing.join(", ")} (build tree: ${dir ?? "none"})`;
    if (CI) throw new Error(reason);
    return { skip: reason };
  }
  return { shell, picture, xvfb, host };
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function waitLine(rl, child, pattern, ms, what) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what}: not ready within ${ms} ms`)), ms);
    const onExit = (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} ended (${code})`));
    };
    child.once("exit", onExit);
    const onLine = (line) => {
      const m = pattern.exec(line);
      if (m) {
        clearTimeout(timer);
        child.off("exit", onExit);
        rl.off("line", onLine);
        resolve(m);
      }
    };
    rl.on("line", onLine);
  });
}

// The stacks of a program's threads, for a test that reports a program that did not end; empty
// when gdb is missing or cannot attach. Reading a sanitizer build's symbols takes gdb a while on a
// busy machine, hence the long bound.
function threadStacks(pid) {
  const args = ["-p", String(pid), "-batch", "-iex", "set auto-load off", "-iex", "set debuginfod enabled off"];
  args.push("-ex", "set print frame-arguments none", "-ex", "thread apply all bt 16");
  return new Promise((resolve) => {
    execFile("gdb", args, { encoding: "utf8", timeout: 120000, maxBuffer: 16 << 20 }, (_err, stdout) => {
      resolve(String(stdout ?? "").split("\n").filter((l) => /^(Thread|#)/.test(l)));
    });
  });
}

// Asks a program to end with SIGTERM; one still running after `ms` has its threads' stacks taken
// (handed to `log`) and is killed.
async function stop(child, ms = 5000, log = null) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const done = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  let timer;
  const late = await Promise.race([
    done.then(() => false),
    new Promise((r) => {
      timer = setTimeout(() => r(true), ms);
    }),
  ]);
  clearTimeout(timer);
  if (late) {
    if (log) log.push(`-- did not end ${ms} ms after SIGTERM; its threads:`, ...(await threadStacks(child.pid)));
    child.kill("SIGKILL");
  }
  await done;
}

// Whether a UDP socket on this machine is bound to `port` (sharing listens on its port once on).
export function udpPortBound(port) {
  const hex = `:${port.toString(16).toUpperCase().padStart(4, "0")}`;
  return ["/proc/net/udp", "/proc/net/udp6"].some((f) => {
    try {
      return readFileSync(f, "utf8")
        .split("\n")
        .some((l) => l.trim().split(/\s+/)[1]?.endsWith(hex));
    } catch {
      return false;
    }
  });
}

// A private Xvfb; with `picture` (the default) the known picture fills it, else it stays bare for
// the windows a test opens itself.
export class XScreen {
  static async start(programs, { width = 1280, height = 800, picture = true } = {}) {
    const x = new XScreen();
    // "-r": no autorepeat. On a loaded machine the gap between a typed key's press and its release
    // can outlast the server's repeat delay, and the repeated key would change what was typed (an
    // address with a doubled digit connects nowhere).
    x.xvfb = spawnTied(programs.xvfb, ["-displayfd", "3", "-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp", "-r"], {
      stdio: ["ignore", "ignore", "ignore", "pipe"],
    }, "TERM");
    x.display = await new Promise((resolve, reject) => {
      let text = "";
      x.xvfb.stdio[3].on("data", (d) => {
        text += d;
        if (text.includes("\n")) resolve(`:${text.trim()}`);
      });
      x.xvfb.once("exit", (c) => reject(new Error(`Xvfb ended (${c})`)));
    });
    x.events = [];
    x.width = width;
    x.height = height;
    if (!picture) return x;
    x.picture = spawnTied(programs.picture, [], { env: { ...process.env, DISPLAY: x.display }, stdio: ["pipe", "pipe", "inherit"] });
    const rl = createInterface({ input: x.picture.stdout });
    const ready = waitLine(rl, x.picture, /^ready (\d+) (\d+)$/, 15000, "picture window");
    rl.on("line", (line) => {
      if (!line.startsWith("ready")) x.events.push(line);
    });
    const m = await ready;
    x.width = Number(m[1]);
    x.height = Number(m[2]);
    return x;
  }

  async close() {
    await stop(this.picture);
    await stop(this.xvfb);
  }
}

export class TestShell {
  // `env` adds to the environment (DISPLAY for the host); each shell gets its own data folder
  // unless `dataHome` names one.
  static async start(programs, { env = {}, dataHome = null, name = "shell" } = {}) {
    const s = new TestShell();
    s.ownData = !dataHome;
    s.dataHome = dataHome ?? mkdtempSync(join(tmpdir(), "ryn-e2e-"));
    s.runtime = mkdtempSync(join(tmpdir(), "ryn-run-"));
    const childEnv = { ...process.env, XDG_DATA_HOME: s.dataHome, XDG_RUNTIME_DIR: s.runtime, HOME: s.dataHome, ...env };
    if (!env.DISPLAY) delete childEnv.DISPLAY;
    // The page under test is this checkout's build, whatever the program carries inside.
    const dist = new URL("../../dist", import.meta.url).pathname;
    s.child = spawnTied(programs.shell, ["--front-end", dist], { env: childEnv, stdio: ["ignore", "pipe", "pipe"] });
    s.log = [];
    createInterface({ input: s.child.stderr }).on("line", (l) => s.log.push(l));
    const rl = createInterface({ input: s.child.stdout });
    const m = await waitLine(rl, s.child, /^RYN_TEST_SHELL (\S+)$/, 60000, name);
    s.url = m[1];
    const u = new URL(s.url);
    s.origin = u.origin;
    s.token = u.searchParams.get("token");
    return s;
  }

  // A command straight to the native side, for a test's own set-up.
  async invoke(name, args = {}) {
    const r = await fetch(`${this.origin}/invoke/${name}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Ryn-Token": this.token },
      body: JSON.stringify(args),
    });
    const text = await r.text();
    const value = text ? JSON.parse(text) : null;
    if (!r.ok) throw Object.assign(new Error(`${name}: ${text}`), { value });
    return value;
  }

  // Connects to `target` once, accepting the key it presents, and hangs up: afterwards the host is
  // known and a connect from the page goes straight through.
  async trustHost(target) {
    try {
      await this.invoke("viewer_connect", { target, pinCode: null, acceptFingerprint: null });
    } catch (e) {
      const fp = e.value?.details?.fingerprint ?? e.value?.fingerprint;
      if (!fp) throw e;
      await this.invoke("viewer_connect", { target, pinCode: null, acceptFingerprint: fp });
    }
    await this.invoke("viewer_disconnect");
  }

  async close({ keepData = false } = {}) {
    // A sanitizer build's leak check at exit alone takes seconds on a busy machine.
    await stop(this.child, 30000, this.log);
    rmSync(this.runtime, { recursive: true, force: true });
    if (this.ownData && !keepData) rmSync(this.dataHome, { recursive: true, force: true });
  }
}

// The small loopback host program: shares a test pattern on 127.0.0.1 (a port of its own), answers
// consent itself, takes its device key from one seed byte and, with `pin`, asks for that access
// code; with `monitor` it shares the X screen `display` instead of the pattern. Its event lines
// ("session_started", "input …", "refused", …) collect in `lines`.
export class E2EHost {
  static async start(programs, { pin = null, seed = 7, size = null, monitor = false, display = null } = {}) {
    const h = new E2EHost();
    const args = ["--seed", String(seed)];
    if (pin) args.push("--pin", pin);
    if (size) args.push("--size", String(size[0]), String(size[1]));
    if (monitor) args.push("--monitor");
    const env = { ...process.env };
    delete env.DISPLAY;
    if (display) env.DISPLAY = display;
    h.child = spawnTied(programs.host, args, { env, stdio: ["pipe", "pipe", "pipe"] });
    h.lines = [];
    h.log = [];
    createInterface({ input: h.child.stderr }).on("line", (l) => h.log.push(l));
    const rl = createInterface({ input: h.child.stdout });
    const ready = waitLine(rl, h.child, /^port (\d+)$/, 60000, "loopback host");
    rl.on("line", (l) => h.lines.push(l));
    h.port = Number((await ready)[1]);
    h.address = `127.0.0.1:${h.port}`;
    return h;
  }

  // Ends the program by end of input, as its own tests do; it answers with status 0 after a clean end.
  async close() {
    const c = this.child;
    if (c.exitCode !== null || c.signalCode !== null) return;
    const ended = new Promise((r) => c.once("exit", r));
    c.stdin.end();
    const t = setTimeout(() => c.kill("SIGTERM"), 15000);
    await ended;
    clearTimeout(t);
  }
}

// The picture ryn_x_picture_window draws on a screen of w × h: colour bars over a grey ramp.
function pictureWindowPixel(x, y, w, h) {
  const bars = [[235, 235, 235], [235, 235, 16], [16, 235, 235], [16, 235, 16], [235, 16, 235], [235, 16, 16], [16, 16, 235], [16, 16, 16]];
  if (y < Math.floor((h * 2) / 3)) return bars[Math.floor((x * 8) / w)];
  const v = 16 + Math.floor((219 * x) / (w - 1));
  return [v, v, v];
}

// PSNR in dB of an RGBA picture of w × h against that picture (every other pixel of every other row).
export function pictureWindowPsnr(rgba, w, h) {
  let se = 0;
  let n = 0;
  for (let y = 0; y < h; y += 2) {
    for (let x = 0; x < w; x += 2) {
      const e = pictureWindowPixel(x, y, w, h);
      for (let c = 0; c < 3; c++) {
        const d = rgba[(y * w + x) * 4 + c] - e[c];
        se += d * d;
        n++;
      }
    }
  }
  const mse = se / n;
  return mse === 0 ? 99 : 10 * Math.log10((255 * 255) / mse);
}

// Waits until the page's remote canvas shows the picture window's picture at the screen's size with
// a PSNR of at least 30 dB, and gives that PSNR.
export async function awaitCanvasPicture(page, screen) {
  return until(
    "canvas PSNR ≥ 30 dB",
    async () => {
      const r = await page.evaluate(() => {
        const c = document.querySelector("canvas.remote-canvas");
        const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
        return { w: c.width, h: c.height, data: Array.from(d) };
      });
      if (r.w !== screen.width || r.h !== screen.height) return null;
      const db = pictureWindowPsnr(r.data, r.w, r.h);
      return db >= 30 ? db : null;
    },
    30000,
  );
}

// Where on the page a share (fx, fy) of the remote picture lies: the picture is fitted into the
// canvas element keeping its shape.
export async function pictureAim(canvas, screen) {
  const box = await canvas.boundingBox();
  const scale = Math.min(box.width / screen.width, box.height / screen.height);
  const [pw, ph] = [screen.width * scale, screen.height * scale];
  const [ox, oy] = [box.x + (box.width - pw) / 2, box.y + (box.height - ph) / 2];
  return (fx, fy) => [ox + pw * fx, oy + ph * fy];
}

// How a started program ended: its exit code and the signal that ended it, if any.
export const exitOf = (p) => ({ code: p.child.exitCode, signal: p.child.signalCode });

// The page opener of the scripted shells waits for their event stream; the real one has its own.
export const realShell = (shell) => ({ url: shell.url, connected: () => 1 });

// A button of the page's main navigation.
export const nav = (page, name) => page.getByRole("navigation", { name: "Ana menü" }).getByRole("button", { name });

// Polls fn until it gives a truthy value and returns it; a guard, not a timing: it ends as soon as
// the awaited state shows.
export async function until(what, fn, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The input a page sent its program, batch by batch, each marked once the program answered it.
export function recordInputSent(page) {
  const batches = [];
  const pending = new Map();
  const isInput = (r) => r.method() === "POST" && r.url().includes("/invoke/send_input_batch");
  page.on("request", (r) => {
    if (!isInput(r)) return;
    let events = [];
    try {
      events = JSON.parse(r.postData() ?? "{}").events ?? [];
    } catch {
      // Not an input batch the page would send: kept as an empty one.
    }
    const b = { events, answered: false };
    batches.push(b);
    pending.set(r, b);
  });
  const answered = (r) => {
    const b = pending.get(r);
    if (!b) return;
    b.answered = true;
    pending.delete(r);
  };
  page.on("requestfinished", answered);
  page.on("requestfailed", answered);
  return batches;
}

const pressOf = (e) => e.MouseButton?.down === true || e.Key?.down === true;
const releaseOf = (e) => e.MouseButton?.down === false || e.Key?.down === false;

// Plays a gesture of presses and releases (`act`) on a page whose input `batches` are recorded,
// until the page has sent every one of its presses, and answers the events it sent. A send the
// program answers slowly (over 1.5 s, as on a loaded machine) makes the page drop the presses
// queued behind it and keep only their releases, so that nothing stays held on the host: the
// gesture is then played again, at most `tries` times. `presses` is how many presses the gesture
// makes; it is over once its releases were sent and every batch since it began was answered.
export async function sendWhole(batches, what, act, presses, tries = 5) {
  for (let t = 1; ; t++) {
    const from = batches.length;
    await act();
    const mine = () => batches.slice(from);
    const events = () => mine().flatMap((b) => b.events);
    await until(
      `${what} sent`,
      () => mine().every((b) => b.answered) && events().filter(releaseOf).length >= presses,
      60000,
    );
    if (events().filter(pressOf).length >= presses) return events();
    if (t >= tries) throw new Error(`${what}: the page dropped its presses ${t} times (every send slower than 1.5 s)`);
    console.log(`${what}: a slow send made the page drop a press (try ${t}), played again`);
  }
}
