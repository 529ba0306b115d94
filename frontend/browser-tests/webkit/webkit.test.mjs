// The page in WebKitGTK, the engine of the program's window, under a private Xvfb: it renders, and
// real libx264 frames are decoded and drawn; with the engine's H.264 decoder taken away (as on a
// machine without gstreamer1.0-libav, where support is claimed but every frame fails) the view
// ends on its fatal message instead of restarting for ever. A file dropped on the view through GTK
// shows what the engine hands the page of a drop.
import { after, before, describe, test } from "../bounded-test.mjs";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { startMockShell, startViewerShell, viewerSession } from "../mock-shell.mjs";
import { spawnTied } from "../native/harness.mjs";

const CI = process.env.CI === "true";
const python = "/usr/bin/python3";
const probe = new URL("./probe.py", import.meta.url).pathname;
const fixture = new Uint8Array(readFileSync(new URL("../../tests/fixtures/x264-320x240.bin", import.meta.url)));

function usable() {
  if (!existsSync("/usr/bin/Xvfb")) return "Xvfb missing";
  if (!existsSync("/usr/bin/xdotool")) return "xdotool missing";
  const r = spawn(python, ["-c", "import gi; gi.require_version('WebKit2', '4.1')"]);
  return new Promise((resolve) => r.on("exit", (c) => resolve(c === 0 ? null : "python3-gi or WebKit2 4.1 bindings missing")));
}
const missing = await usable();
if (missing && CI) throw new Error(missing);

const session = viewerSession({ session_id: 5 });

function videoShell() {
  let due = true;
  return startViewerShell(session, {
    frame: () => {
      if (!due) return null;
      due = false;
      return fixture;
    },
    // Every key-frame request sends the stream again from its first key frame.
    viewer_request_keyframe: () => {
      due = true;
      return null;
    },
  });
}

const STATE = `({ decoder: typeof VideoDecoder, secure: isSecureContext,
  phase: document.querySelector("canvas.remote-canvas")?.dataset.phase ?? null,
  message: document.querySelector(".remote-overlay")?.textContent ?? null,
  title: document.querySelector("h1")?.textContent ?? null,
  number: document.querySelector(".large-number")?.textContent ?? null })`;

// Pixels of the drawn picture once it shows: four colour bars in the top rows, the ramp's middle.
const SAMPLES = `(() => {
  const c = document.querySelector("canvas.remote-canvas");
  if (!c || c.dataset.phase !== "akiyor" || !c.dataset.drawing) return { samples: null };
  const kind = c.dataset.drawing;
  const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
  const at = (x, y) => Array.from(d.slice((y * c.width + x) * 4, (y * c.width + x) * 4 + 3));
  return { kind, size: c.width + "x" + c.height, samples: [at(20, 40), at(60, 40), at(100, 40), at(300, 40), at(160, 220)] };
})()`;

describe("the page in WebKitGTK", { skip: missing ?? false }, () => {
  let xvfb;
  let display;
  before(async () => {
    xvfb = spawnTied("/usr/bin/Xvfb", ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"], { stdio: ["ignore", "ignore", "ignore", "pipe"] }, "TERM");
    display = await new Promise((res, rej) => {
      let t = "";
      xvfb.stdio[3].on("data", (d) => {
        t += d;
        if (t.includes("\n")) res(`:${t.trim()}`);
      });
      xvfb.once("exit", (c) => rej(new Error(`Xvfb ended (${c})`)));
    });
  });
  after(() => xvfb?.kill("SIGTERM"));

  // Runs a probe script on the private screen; it must end cleanly, and its last line is its answer.
  async function runProbe(args, env = {}) {
    const child = spawn(python, args, {
      env: { ...process.env, DISPLAY: display, ...env },
      stdio: ["ignore", "pipe", "ignore"],
    });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    const code = await new Promise((r) => child.on("exit", r));
    assert.equal(code, 0);
    return JSON.parse(out.trim().split("\n").pop());
  }

  // The page's state once `until` holds of it (or as it is after `maxMs`).
  async function look(url, maxMs, until, env = {}, script = STATE) {
    const r = await runProbe([probe, url, String(maxMs), script, until], env);
    assert.ok(r.value, r.error);
    return r.value;
  }

  test("the main screen renders with its start-up answers", async () => {
    const shell = await startMockShell();
    try {
      const s = await look(shell.url, 60000, `s.title === "Bağlantı" && s.number !== null && s.number !== "Yükleniyor…"`);
      assert.equal(s.title, "Bağlantı");
      assert.equal(s.number, "123 456 789");
      assert.equal(s.secure, true);
    } finally {
      await shell.close();
    }
  });

  test("libx264 frames are decoded and drawn", async () => {
    const shell = await videoShell();
    try {
      const s = await look(shell.url, 60000, `s.phase === "akiyor" || s.phase === "hata"`);
      assert.equal(s.decoder, "function");
      assert.equal(s.phase, "akiyor", JSON.stringify(s));
      // The canvas shows the sample's colour bars and grey ramp (whichever way the engine draws).
      const seen = await look(shell.url, 60000, `s.samples !== null`, {}, SAMPLES);
      assert.equal(seen.size, "320x240");
      console.log(`drawn through ${seen.kind}: ${JSON.stringify(seen.samples)}`);
      const expected = [[235, 235, 235], [235, 235, 16], [16, 235, 235], [16, 16, 16], [125, 125, 125]];
      seen.samples.forEach((px, i) => {
        for (let c = 0; c < 3; c++) assert.ok(Math.abs(px[c] - expected[i][c]) <= 8, `sample ${i}: ${px} against ${expected[i]}`);
      });
    } finally {
      await shell.close();
    }
  });

  test("without the engine's H.264 decoder the fatal decoding message shows", async () => {
    const shell = await videoShell();
    try {
      const s = await look(shell.url, 60000, `s.phase === "hata" || s.phase === "akiyor"`, { GST_PLUGIN_FEATURE_RANK: "avdec_h264:NONE" });
      assert.equal(s.phase, "hata");
      assert.equal(s.message, "Uzak ekranın görüntü biçimi bu bilgisayarda açılamadı.");
    } finally {
      await shell.close();
    }
  });

  // Files dropped on a web view: the engine announces a "text/uri-list" but reads it out as empty
  // for file: addresses and gives no file objects, so a page alone never learns a dropped file's
  // path (which is why the program's window takes the drop's paths itself and sends them to the
  // page as "ryn://drag-drop"). A web address dropped the same way does arrive, which shows the
  // drop itself reaches the page.
  async function drop(uri) {
    const r = await runProbe([new URL("./drop_probe.py", import.meta.url).pathname, uri]);
    assert.ok(r.value, r.error ?? "the drop did not reach the page");
    return r.value;
  }

  test("a dropped file's path does not reach the page; a dropped web address does", async () => {
    const file = await drop("file:///tmp/t-vano-drop-probe.bin");
    assert.ok(file.types.includes("text/uri-list"), JSON.stringify(file));
    assert.equal(file.uris, "");
    assert.deepEqual(file.files, []);
    const web = await drop("https://example.invalid/belge");
    assert.equal(web.uris.trim(), "https://example.invalid/belge");
  });
});
