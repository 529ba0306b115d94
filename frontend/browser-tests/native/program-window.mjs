// The real t-vano program's window on a private X screen, driven with xdotool as a user would and
// looked at through screenshots of the window: used by the window tests and the drawing benchmark.
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { buildDir, spawnTied, until } from "./harness.mjs";

// The t-vano program and the programs that take a window's screenshot and ask it to close, in the
// build tree; null without a build tree.
export function windowPrograms() {
  const dir = buildDir();
  const bin = (path) => (dir ? join(dir, path) : null);
  return {
    tvano: bin("src/app/program/t-vano"),
    shot: bin("testing/ryn_x_window_shot"),
    closer: bin("testing/ryn_x_window_close"),
  };
}

export function readPpm(path) {
  const buf = readFileSync(path);
  const m = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(buf.subarray(0, 64).toString("latin1"));
  return { w: Number(m[1]), h: Number(m[2]), px: buf.subarray(m[0].length) };
}

// Pixels of a colour within a small distance, in a rectangle of a picture.
export function count(img, rect, rgb, tol = 6) {
  let n = 0;
  for (let y = rect.y; y < Math.min(rect.y + rect.h, img.h); y++) {
    for (let x = rect.x; x < Math.min(rect.x + rect.w, img.w); x++) {
      const i = (y * img.w + x) * 3;
      if (Math.abs(img.px[i] - rgb[0]) <= tol && Math.abs(img.px[i + 1] - rgb[1]) <= tol && Math.abs(img.px[i + 2] - rgb[2]) <= tol) n++;
    }
  }
  return n;
}

export const SIDEBAR = [0xed, 0xf1, 0xf7];

// The sidebar's pixels: the main screen shows it, a question's backdrop dims it.
export const sidebar = (img) => count(img, { x: 10, y: 200, w: 180, h: 200 }, SIDEBAR);

const INK = [0x0f, 0x1f, 0x3d];

// What a picture of the window shows, in the terms the waits above use.
export function describePicture(img) {
  if (!img) return "none could be read";
  const white = count(img, { x: 0, y: 0, w: img.w, h: img.h }, [0xff, 0xff, 0xff], 0);
  const ink = count(img, { x: 240, y: 60, w: 360, h: 260 }, INK, 40);
  return `${img.w}x${img.h}, sidebar pixels ${sidebar(img)}, dark figures in the host card ${ink}, white ${white} of ${img.w * img.h}`;
}

// The main screen: its sidebar drawn and the host card showing the device number in large dark
// figures instead of the small grey "Yükleniyor…".
export async function mainScreen(w) {
  await w.windowId();
  return w.pictureWhere(
    "the main screen with the device number",
    (img) => sidebar(img) > 10000 && count(img, { x: 240, y: 60, w: 360, h: 260 }, INK, 40) > 800,
  );
}

// The window's program on `screen` for a test of a sanitizer build: WebKitGTK's own leaks and its
// false dynamic-type reports are known to the sanitizers; any other report still ends the program.
export function startCheckedWindow(screen, env = {}) {
  const supp = (name) => new URL(`../../../testing/x11/${name}`, import.meta.url).pathname;
  const withSupp = (inherited, file) => (inherited ? `${inherited}:` : "") + `suppressions=${supp(file)}`;
  return ProgramWindow.start(screen, {
    env: {
      UBSAN_OPTIONS: withSupp(process.env.UBSAN_OPTIONS, "ubsan_desktop.supp"),
      LSAN_OPTIONS: withSupp(process.env.LSAN_OPTIONS, "lsan_desktop.supp"),
      ...env,
    },
  });
}

// The window's program on `screen`, with a data folder of its own. `env` adds to its environment;
// its standard error collects in `log`, except the lines `onStderr` takes (returns true for);
// `stdout` is "ignore" or "pipe" (then read from `child.stdout`).
export class ProgramWindow {
  static start(screen, { programs = windowPrograms(), env = {}, stdout = "ignore", onStderr = null } = {}) {
    const w = new ProgramWindow();
    w.programs = programs;
    w.data = mkdtempSync(join(tmpdir(), "ryn-window-"));
    w.env = { ...process.env, DISPLAY: screen.display, XDG_DATA_HOME: w.data, XDG_RUNTIME_DIR: w.data, HOME: w.data, ...env };
    w.child = spawnTied(programs.tvano, [], { env: w.env, stdio: ["ignore", stdout, "pipe"] });
    w.log = [];
    createInterface({ input: w.child.stderr }).on("line", (l) => {
      if (!onStderr?.(l)) w.log.push(l);
    });
    w.ended = new Promise((r) => w.child.once("exit", r));
    return w;
  }

  xdotool(...args) {
    const r = spawnSync("xdotool", args, { env: this.env, encoding: "utf8" });
    if (r.status !== 0) throw new Error(`xdotool ${args.join(" ")}: ${r.stderr}`);
    return r.stdout.trim();
  }

  async windowId() {
    this.win = await until(
      "the program's window",
      () => {
        if (this.child.exitCode !== null || this.child.signalCode !== null) throw new Error("the program ended before its window showed");
        // This program's own window: the window of a program ended just before on the same screen
        // has the same name, and on a loaded machine it can still be there.
        const r = spawnSync("xdotool", ["search", "--all", "--onlyvisible", "--pid", String(this.child.pid), "--name", "^T-VANO$"], {
          env: this.env,
          encoding: "utf8",
        });
        return (r.stdout ?? "").trim().split("\n")[0];
      },
      120000,
    );
    return this.win;
  }

  // The window's pixels now, or null while they cannot be read.
  picture(path = join(this.data, "shot.ppm")) {
    const r = spawnSync(this.programs.shot, [this.win, path], { env: this.env, encoding: "utf8" });
    return r.status === 0 ? readPpm(path) : null;
  }

  // Waits until the window's picture satisfies `ok`; returns that picture. A time-out says what
  // the window showed last, so a failure tells a page that never loaded from one still loading.
  async pictureWhere(what, ok, ms = 120000) {
    let last = null;
    let unreadable = 0;
    try {
      return await until(
        what,
        () => {
          if (this.child.exitCode !== null || this.child.signalCode !== null) throw new Error(`the program ended while waiting for ${what}`);
          const img = this.picture();
          if (!img) unreadable++;
          else last = img;
          return img && ok(img) ? img : null;
        },
        ms,
      );
    } catch (e) {
      e.message += `\n-- the window's last picture: ${describePicture(last)}; unreadable ${unreadable} times`;
      // A window that is not the page (a start-up error's box) says why only in the program's log.
      e.message += `\n-- the program's log:\n${this.appLog() || "(none)"}\n-- its standard error (last lines):\n${this.log.slice(-20).join("\n")}`;
      throw e;
    }
  }

  // Connects to `address` from the main screen, as a user does with the keyboard: the connect
  // field has the focus once the page is up; the identity question's backdrop dims the sidebar,
  // its focus starts on "Vazgeç" and the next button is "Güven ve bağlan".
  async connectTo(address, ms = 120000) {
    this.xdotool("windowfocus", "--sync", this.win);
    this.xdotool("type", "--delay", "20", address);
    this.xdotool("key", "Return");
    await this.pictureWhere("the identity question", (img) => sidebar(img) < 1000, ms);
    this.xdotool("key", "Tab");
    this.xdotool("key", "Return");
  }

  // Ends the program with `signal` (none: it is ending by itself) and waits for its end.
  async end(signal = null, ms = 60000) {
    if (signal && this.child.exitCode === null && this.child.signalCode === null) this.child.kill(signal);
    let timer;
    const done = await Promise.race([this.ended.then(() => true), new Promise((r) => (timer = setTimeout(() => r(false), ms)))]);
    clearTimeout(timer);
    if (!done) {
      // What it was doing instead of ending, for the failure's message (the tests print `log`).
      this.log.push(...this.hangReport());
      this.child.kill("SIGKILL");
      await this.ended;
    }
    return done;
  }

  // A program that did not end: every thread's stack (through gdb, when the machine has it), its
  // own log and what its window showed last.
  hangReport() {
    const lines = ["-- the program did not end; its threads:"];
    const gdb = spawnSync("gdb", ["-batch", "-nx", "-p", String(this.child.pid), "-ex", "thread apply all bt 16"], {
      encoding: "utf8",
      timeout: 60000,
    });
    const stacks = (gdb.stdout || "").split("\n").filter((l) => /^(Thread|#)/.test(l));
    // Without stacks, why not (no gdb, an attach refused): a bare gap would read as "no threads".
    lines.push(stacks.length ? stacks.join("\n") : `(no stacks: ${gdb.error?.message || (gdb.stderr || "").trim().split("\n").slice(-3).join(" / ")})`);
    lines.push(`-- its own log:\n${this.appLog() || "(none)"}`);
    if (this.win) lines.push(`-- its window's last picture: ${describePicture(this.picture())}`);
    return lines;
  }

  // The process ids of the window's page process (WebKitGTK runs the page in a child process of
  // its own), found among the program's descendants.
  pageProcesses() {
    const parents = new Map();
    const names = new Map();
    for (const entry of readdirSync("/proc")) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        const stat = readFileSync(`/proc/${entry}/stat`, "latin1");
        const close = stat.lastIndexOf(")");
        names.set(Number(entry), stat.slice(stat.indexOf("(") + 1, close));
        parents.set(Number(entry), Number(stat.slice(close + 2).split(" ")[1]));
      } catch {
        // Gone meanwhile.
      }
    }
    const descends = (pid) => {
      for (let p = pid, hops = 0; p > 1 && hops < 64; p = parents.get(p) ?? 0, hops++) if (p === this.child.pid) return true;
      return false;
    };
    return [...names].filter(([pid, name]) => name.startsWith("WebKitWebProces") && descends(pid)).map(([pid]) => pid);
  }

  // The program's own logs in its data folder (each headed by its name), or "" before it wrote any.
  appLog() {
    const logs = readdirSync(this.data, { recursive: true }).map(String).filter((f) => /(^|\/)logs\/[^/]+\.log$/.test(f));
    return logs.map((f) => `${f}:\n${readFileSync(join(this.data, f), "utf8")}`).join("\n");
  }

  // Ends the program if it still runs and waits until it has, so that nothing of it (its window,
  // its files) is left for the next program on the same screen.
  async cleanup() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGKILL");
    await this.ended;
    rmSync(this.data, { recursive: true, force: true });
  }
}
