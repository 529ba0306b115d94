// What the program costs while nobody uses it: the real t-vano program (GTK and WebKitGTK, on a
// private Xvfb, where WebKit paints in software as on a machine without a graphics card) left
// alone on its main screen, its processor use read from /proc for the program and every process
// it started (WebKit's page and network processes), per process name and in all, as a share of
// one core:
//   - sharing off (the baseline of the same run);
//   - sharing off with text left in the connect field, shown and minimised;
//   - sharing on (the share switch pressed as a user does, on a loopback port, without the
//     rendezvous server), nobody connected, the focus back in the connect field;
//   - sharing on with the window hidden (unmapped).
// A benchmark: it prints its figures beside the goal and the machine's load, and fails only when it
// cannot measure at all.
//   node tools/bench-idle.mjs [seconds-per-figure]
// Needs the built t-vano program (RYN_BUILD_DIR, default build/asan; RYN_TVANO for another one),
// ryn_x_window_shot beside it, Xvfb and xdotool.
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { XScreen, freePort, udpPortBound, until } from "../browser-tests/native/harness.mjs";
import { ProgramWindow, mainScreen, windowPrograms } from "../browser-tests/native/program-window.mjs";

const seconds = Number(process.argv[2] ?? 20);
const GOAL = "goal: well under 2 % of a core";
const windowed = { ...windowPrograms(), ...(process.env.RYN_TVANO ? { tvano: process.env.RYN_TVANO } : {}) };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const load = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
const ticksPerSecond = Number(spawnSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).stdout.trim()) || 100;

// The processor time (clock ticks) of `root` and of every process descending from it, by pid.
function processTimes(root) {
  const seen = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "latin1");
      const close = stat.lastIndexOf(")");
      const fields = stat.slice(close + 2).split(" ");
      // After the name: state, parent, …; user and system time are the 12th and 13th of these.
      seen.set(Number(entry), { name: stat.slice(stat.indexOf("(") + 1, close), parent: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) });
    } catch {
      // Gone meanwhile.
    }
  }
  const descends = (pid) => {
    for (let p = pid, hops = 0; p > 1 && hops < 64; p = seen.get(p)?.parent ?? 0, hops++) if (p === root) return true;
    return false;
  };
  return new Map([...seen].filter(([pid]) => descends(pid)));
}

// The share of one core each process name used over `s` seconds, and all of them together.
async function measure(root, s) {
  const before = processTimes(root);
  const start = process.hrtime.bigint();
  await sleep(s * 1000);
  const after = processTimes(root);
  const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  const byName = new Map();
  for (const [pid, p] of after) {
    const used = p.ticks - (before.get(pid)?.ticks ?? 0);
    byName.set(p.name, (byName.get(p.name) ?? 0) + used);
  }
  const pct = (ticks) => (ticks * 100) / ticksPerSecond / elapsed;
  let all = 0;
  for (const t of byName.values()) all += t;
  return { parts: [...byName].sort((a, b) => b[1] - a[1]).map(([name, t]) => `${name} ${pct(t).toFixed(1)} %`), all: pct(all) };
}

const line = (what, m) => `${what}: ${m.all.toFixed(1)} % of a core (${m.parts.join(", ")}) [${GOAL}; load ${load()}]`;

async function main() {
  const missing = [
    !windowed.tvano && "t-vano",
    !windowed.shot && "ryn_x_window_shot",
    spawnSync("xdotool", ["version"]).error && "xdotool",
  ].filter(Boolean);
  if (missing.length) throw new Error(`missing: ${missing.join(", ")}`);
  const screen = await XScreen.start({ xvfb: "/usr/bin/Xvfb" }, { picture: false });
  // The program's data folder with its saved settings: a loopback port of its own, no rendezvous
  // server.
  const home = mkdtempSync(join(tmpdir(), "ryn-idle-"));
  const port = await freePort();
  mkdirSync(join(home, "T-VANO"), { recursive: true });
  writeFileSync(join(home, "T-VANO", "ayarlar.json"), JSON.stringify({ port, bind_addr: "127.0.0.1", internet_enabled: false }), { mode: 0o600 });
  const w = ProgramWindow.start(screen, { programs: windowed, env: { XDG_DATA_HOME: home, HOME: home } });
  try {
    await mainScreen(w);
    console.log(`load before: ${load()}; ${seconds} s per figure`);
    // The page's own start-up work, and the connect field's caret coming to rest (10 s).
    await sleep(12000);
    console.log(line("idle, sharing off (baseline)", await measure(w.child.pid, seconds)));

    // Text left in the connect field, as after typing part of an address and stopping: the first
    // key brings the focus back to the field. Then the caret's rest again; then the same minimised.
    w.xdotool("windowfocus", "--sync", w.win);
    w.xdotool("type", "--delay", "50", "192.168");
    await sleep(12000);
    console.log(line("idle, text left in the connect field", await measure(w.child.pid, seconds)));
    // Minimised: a window manager unmaps a minimised window (this screen has none to ask).
    w.xdotool("windowunmap", "--sync", w.win);
    await sleep(2000);
    console.log(line("idle, text left in the connect field, window minimised", await measure(w.child.pid, seconds)));
    w.xdotool("windowmap", "--sync", w.win);
    w.xdotool("windowfocus", "--sync", w.win);
    // The field emptied again, the focus in it, for the steps below.
    w.xdotool("key", "ctrl+a", "BackSpace");

    // The connect field has the focus on the main screen; the share switch is the control before it.
    w.xdotool("windowfocus", "--sync", w.win);
    w.xdotool("key", "shift+Tab");
    w.xdotool("key", "space");
    await until(`sharing on: port ${port} bound`, () => udpPortBound(port), 60000);
    // Back in the connect field, as after a user's own look at the window; then the few pulses of
    // the sharing badge's dot, and the caret's rest.
    w.xdotool("key", "Tab");
    await sleep(12000);
    console.log(line("idle, sharing on, nobody connected", await measure(w.child.pid, seconds)));

    w.xdotool("windowunmap", "--sync", w.win);
    await sleep(2000);
    console.log(line("idle, sharing on, window hidden", await measure(w.child.pid, seconds)));
    w.xdotool("windowmap", "--sync", w.win);
    if (!(await w.end("SIGTERM"))) throw new Error(`the program did not end:\n${w.log.join("\n")}`);
  } catch (e) {
    e.message += `\n-- program log:\n${w.log.slice(-30).join("\n")}\n${w.appLog()}`;
    throw e;
  } finally {
    await w.cleanup();
    rmSync(home, { recursive: true, force: true });
    await screen.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
