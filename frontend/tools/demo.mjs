// The program on a machine without a display: a private X screen, a host sharing it (the loopback
// test shell, answered by command), and the t-vano viewer window on that screen connected to it over
// loopback by typing into its page; a screenshot of the viewer window is written, its path printed,
// and both sides end.
//   node tools/demo.mjs <build-dir> [out.png]
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { deflateSync } from "node:zlib";
import { freePort, TestShell } from "../browser-tests/native/harness.mjs";

const build = resolve(process.argv[2] ?? "build/release");
const out = resolve(process.argv[3] ?? join(tmpdir(), `t-vano-${Date.now()}.png`));
const bin = (rel) => join(build, rel);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// PPM (P6) to PNG, with node's own zlib.
function ppmToPng(ppm) {
  const header = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(ppm.subarray(0, 64).toString("latin1"));
  if (!header) throw new Error("not a PPM file");
  const [w, h] = [Number(header[1]), Number(header[2])];
  const pixels = ppm.subarray(header[0].length);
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

function xdotool(display, ...args) {
  const r = spawnSync("xdotool", args, { env: { ...process.env, DISPLAY: display }, encoding: "utf8" });
  return { ok: r.status === 0, out: (r.stdout ?? "").trim() };
}

const programs = { shell: bin("src/app/program/t-vano-test-shell") };
const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"], { stdio: ["ignore", "ignore", "ignore", "pipe"] });
const display = await new Promise((res, rej) => {
  let t = "";
  xvfb.stdio[3].on("data", (d) => {
    t += d;
    if (t.includes("\n")) res(`:${t.trim()}`);
  });
  xvfb.once("exit", (c) => rej(new Error(`Xvfb ended (${c})`)));
});

let host;
let viewer;
const viewerData = mkdtempSync(join(tmpdir(), "t-vano-viewer-"));
try {
  const port = await freePort();
  // The host: the loopback shell of the same program, sharing the private screen.
  let sharing = false;
  try {
    if (!existsSync(programs.shell)) throw new Error(`${programs.shell} is missing`);
    host = await TestShell.start(programs, { env: { DISPLAY: display }, name: "host" });
    await host.invoke("settings_set", { payload: { port }, newPin: null });
    await host.invoke("host_start", { port: null });
    sharing = true;
    console.log(`host sharing ${display} on 127.0.0.1:${port}`);
  } catch (e) {
    console.log(`no host sharing in this build (${e.message.split("\n")[0]}); showing the viewer's main screen only`);
  }

  viewer = spawn(bin("src/app/program/t-vano"), [], {
    env: { ...process.env, DISPLAY: display, XDG_DATA_HOME: viewerData, XDG_RUNTIME_DIR: viewerData, HOME: viewerData },
    stdio: "ignore",
  });
  let win = "";
  for (let i = 0; i < 300 && !win; i++) {
    win = xdotool(display, "search", "--onlyvisible", "--name", "^T-VANO$").out.split("\n")[0] ?? "";
    if (!win) await sleep(100);
  }
  if (!win) throw new Error("the viewer window did not appear");
  await sleep(4000);
  if (sharing) {
    // The connect field has the focus once the page is up; the identity question starts on "Vazgeç".
    xdotool(display, "windowfocus", "--sync", win);
    xdotool(display, "type", "--delay", "20", `127.0.0.1:${port}`);
    xdotool(display, "key", "Return");
    const approving = (async () => {
      for (let i = 0; i < 300; i++) {
        const s = await host.invoke("host_status");
        if (s.pending_consent) return host.invoke("consent_respond", { requestId: s.pending_consent.request_id, approve: true });
        await sleep(100);
      }
      throw new Error("no connection request reached the host");
    })();
    await sleep(2000);
    xdotool(display, "key", "Tab");
    xdotool(display, "key", "Return");
    await approving;
    await sleep(4000);
  }
  const ppm = join(viewerData, "shot.ppm");
  const shot = spawnSync(bin("testing/ryn_x_window_shot"), [win, ppm], { env: { ...process.env, DISPLAY: display }, encoding: "utf8" });
  if (shot.status !== 0) throw new Error(`screenshot failed: ${shot.stderr}`);
  writeFileSync(out, ppmToPng(readFileSync(ppm)));
  console.log(`screenshot of the viewer window: ${out}`);
  // The host stops sharing, which ends the viewer's session; then the viewer window is closed.
  if (sharing) await host.invoke("host_stop").catch(() => {});
  await sleep(1000);
  xdotool(display, "windowclose", win);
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
} finally {
  if (viewer && viewer.exitCode === null) viewer.kill("SIGKILL");
  await host?.close();
  xvfb.kill("SIGTERM");
  rmSync(viewerData, { recursive: true, force: true });
}
