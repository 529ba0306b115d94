// The real t-vano window on a private X screen: the page comes over the program's own scheme, its
// start-up commands are answered (the device number replaces "Yükleniyor…" and no load error
// shows) and a screenshot of the main screen is kept. The program ends cleanly (status 0, no
// sanitizer report, no misuse of its window's objects) on SIGTERM, SIGINT and a close request of
// its window, and through the page's own exit: connected to the small loopback host, a close
// request opens the page's close question and "Uygulamayı kapat" ends the program and the session;
// sharing with a viewer connected (no tray icon to hide the window in), a close request asks too
// and the session lasts until the question is answered. Left alone, the window's picture stays
// still (nothing blinks or pulses for ever: painting without a graphics card costs a processor),
// and after the connect field's caret has come to rest (empty, or with text left in it) the next
// keys still land in that field.
// When the page's own process dies, the page is loaded again and the main screen comes back.
// In a session, "Destek bilgisi kopyala" in the connection details puts the support text on the
// desktop's clipboard. A second launch, without a display or with one that does not answer, says
// on its terminal that the running copy was asked to come forward and on which display; what the
// program made in the session's runtime folder is gone once it ends.
import { after, before, describe, test } from "../bounded-test.mjs";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { E2EHost, TestShell, XScreen, exitOf, freePort, nativePrograms, udpPortBound, until } from "./harness.mjs";
import { count, mainScreen, sidebar, startCheckedWindow, windowPrograms } from "./program-window.mjs";

const CI = process.env.CI === "true";
const programs = nativePrograms({ e2eHost: true });
const { tvano, shot, closer } = windowPrograms();
const missing = [
  programs.skip,
  !(tvano && existsSync(tvano)) && "t-vano",
  !(shot && existsSync(shot)) && "ryn_x_window_shot",
  !(closer && existsSync(closer)) && "ryn_x_window_close",
  spawnSync("xdotool", ["version"]).error && "xdotool",
].filter(Boolean);
if (missing.length && CI) throw new Error(`missing: ${missing.join(", ")}`);
const skip = missing.length ? `missing: ${missing.join(", ")}` : false;

const ERROR = [0xc2, 0x0d, 0x2d];
const WHITE = [0xff, 0xff, 0xff];
// The primary buttons' face ("Onayla" once armed; before, it is drawn faded).
const PRIMARY = [0x0c, 0x30, 0x64];

// The top of a button's face of colour `rgb` in a picture, above its label: at least `rows` rows
// one under the other, each with a run of `run` to `most` such pixels side by side (letters and
// underlines of that colour have no such block; the dialog's top edge is longer), or null.
function blockOf(img, rgb, { run = 40, most = 200, rows = 6, tol = 6 } = {}) {
  let box = null;
  for (let y = 0; y < img.h; y++) {
    let found = null;
    let from = -1;
    for (let x = 0; x <= img.w && !found; x++) {
      const i = (y * img.w + x) * 3;
      const hit = x < img.w && Math.abs(img.px[i] - rgb[0]) <= tol && Math.abs(img.px[i + 1] - rgb[1]) <= tol && Math.abs(img.px[i + 2] - rgb[2]) <= tol;
      if (hit && from < 0) from = x;
      if (!hit && from >= 0) {
        if (x - from >= run && x - from <= most) found = { x0: from, x1: x - 1 };
        from = -1;
      }
    }
    if (found && box && box.y1 === y - 1) box = { ...box, y1: y };
    else if (found) {
      if (box && box.y1 - box.y0 + 1 >= rows) return box;
      box = { ...found, y0: y, y1: y };
    }
  }
  return box && box.y1 - box.y0 + 1 >= rows ? box : null;
}

// From the main screen to a session with `host`: the session started on the host, and the page
// showing it, its toolbar's "Bağlantıyı Kes" in the top right corner.
async function connectWindow(w, host) {
  await mainScreen(w);
  await w.connectTo(host.address);
  await until("session_started on the host", () => host.lines.includes("session_started"), 60000);
  await w.pictureWhere("the session view", (img) => count(img, { x: img.w - 140, y: 0, w: 140, h: 48 }, ERROR, 6) > 1500);
}

// The program ended by itself with status 0, without a sanitizer report and without GTK's reports
// of a call on a widget that is gone.
function assertCleanEnd(w, how) {
  const log = w.log.join("\n");
  assert.deepEqual(exitOf(w), { code: 0, signal: null }, `${how}:\n${log}`);
  assert.doesNotMatch(log, /ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:/, log);
  assert.doesNotMatch(log, /-CRITICAL \*\*|GLib-GObject-WARNING/, log);
}

// The text on the X screen's clipboard (through GTK, as a desktop program reads it), or null.
function clipboardText(env) {
  const script = [
    "import gi, json",
    "gi.require_version('Gtk', '3.0')",
    "gi.require_version('Gdk', '3.0')",
    "from gi.repository import Gdk, Gtk",
    "print(json.dumps(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text()))",
  ].join("\n");
  const r = spawnSync("/usr/bin/python3", ["-c", script], { env, encoding: "utf8", timeout: 20000 });
  if (r.status !== 0) throw new Error(`reading the clipboard: ${r.stderr}`);
  return JSON.parse(r.stdout.trim().split("\n").pop());
}

// Asks the window to close as a window manager's close button does.
function closeRequest(w) {
  const r = spawnSync(closer, [w.win], { env: w.env, encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
}

describe("the program's window", { skip }, () => {
  let screen;

  before(async () => {
    screen = await XScreen.start(programs, { picture: false });
  });

  after(async () => {
    await screen?.close();
  });

  for (const how of ["SIGTERM", "SIGINT", "a close request"]) {
    test(`the main screen loads and its start-up commands are answered; ${how} ends the program cleanly`, async () => {
      const w = startCheckedWindow(screen);
      try {
        const img = await mainScreen(w);
        // No start-up load error (its alert draws the error colour).
        assert.equal(count(img, { x: 208, y: 0, w: img.w - 208, h: img.h }, ERROR, 20), 0);
        if (how === "SIGTERM") {
          const path = join(tmpdir(), `t-vano-main-screen-${process.pid}.ppm`);
          assert.ok(w.picture(path));
          console.log(`screenshot of the main screen: ${path}`);
        }
        // With no session open, a close request ends the program without asking.
        if (how === "a close request") closeRequest(w);
        assert.ok(await w.end(how.startsWith("SIG") ? how : null), `the program did not end on ${how}:\n${w.log.join("\n")}`);
        assertCleanEnd(w, how);
      } finally {
        await w.cleanup();
      }
    });
  }

  test("the page's process dies: the page loads again, its main screen comes back and the program still ends cleanly", async () => {
    const w = startCheckedWindow(screen);
    try {
      await mainScreen(w);
      const before = await until("the window's page process", () => {
        const pids = w.pageProcesses();
        return pids.length ? pids : null;
      }, 30000);
      for (const pid of before) {
        try {
          process.kill(pid, "SIGKILL");
        } catch (e) {
          // Already gone between the listing and the kill: it ended as wanted.
          if (e.code !== "ESRCH") throw e;
        }
      }
      // A page process of its own again, then the page drawn by it.
      await until("a new page process", () => w.pageProcesses().some((pid) => !before.includes(pid)), 60000);
      await mainScreen(w);
      assert.ok(await w.end("SIGTERM"), w.log.join("\n"));
      assertCleanEnd(w, "SIGTERM");
    } finally {
      await w.cleanup();
    }
  });

  test("a second launch says where the running copy was asked to come forward; its runtime folder goes with it", async () => {
    // The session's runtime folder apart from the data folder, as a desktop session has it.
    const runtime = mkdtempSync(join(tmpdir(), "ryn-runtime-"));
    const w = startCheckedWindow(screen, { XDG_RUNTIME_DIR: runtime });
    try {
      await mainScreen(w);
      const folder = join(runtime, "T-VANO");
      assert.deepEqual(readdirSync(folder).sort(), ["instance.lock", "instance.sock"]);
      for (const display of [null, ":9999"]) {
        const env = { ...w.env };
        if (display) env.DISPLAY = display;
        else delete env.DISPLAY;
        const r = spawnSync(tvano, [], { env, encoding: "utf8", timeout: 60000 });
        assert.equal(r.status, 0, `${display}: ${r.stderr}`);
        assert.match(
          r.stderr,
          new RegExp(`^T-VANO bu kullanıcı için zaten çalışıyor; çalışan kopyadan penceresini öne getirmesi istendi \\(ekran ${screen.display}\\)\\.$`, "m"),
          `${display}: ${r.stderr}`,
        );
      }
      assert.ok(await w.end("SIGTERM"), w.log.join("\n"));
      assertCleanEnd(w, "SIGTERM");
      assert.equal(existsSync(folder), false, `left behind: ${existsSync(folder) ? readdirSync(folder).join(", ") : ""}`);
    } finally {
      await w.cleanup();
      rmSync(runtime, { recursive: true, force: true });
    }
  });

  test("connected to a host: the window's close request asks, and the page's exit ends the program and the session", async () => {
    const host = await E2EHost.start(programs, { seed: 31 });
    const w = startCheckedWindow(screen);
    try {
      await connectWindow(w, host);

      // With a session open the close request only asks; the question is a white box in the
      // middle of a dimmed window. Its focus starts on the box: "Vazgeç", then "Uygulamayı kapat".
      closeRequest(w);
      await w.pictureWhere("the close question", (img) => count(img, { x: img.w / 2 - 150, y: img.h / 2 - 50, w: 300, h: 100 }, WHITE, 2) > 15000);
      assert.equal(exitOf(w).code, null, "the close request alone ended the program");
      w.xdotool("key", "Tab");
      w.xdotool("key", "Tab");
      w.xdotool("key", "Return");
      assert.ok(await w.end(null), `the program did not end after "Uygulamayı kapat":\n${w.log.join("\n")}`);
      assertCleanEnd(w, "app_exit");
      await until("the session's end on the host", () => host.lines.find((l) => l.startsWith("session_ended")), 30000);
    } catch (e) {
      e.message += `\n-- host lines:\n${host.lines.join("\n")}\n-- host log:\n${host.log.join("\n")}\n-- program log:\n${w.log.join("\n")}`;
      throw e;
    } finally {
      await w.cleanup();
      await host.close();
    }
    assert.deepEqual(exitOf(host), { code: 0, signal: null }, host.log.join("\n"));
  });
  test("left alone, the window's picture stays still; keys typed after the caret's rest reach the connect field", async () => {
    const host = await E2EHost.start(programs, { seed: 33 });
    const w = startCheckedWindow(screen);
    try {
      await mainScreen(w);
      // The caret rests 10 s after the last key or click: no stillness before then counts.
      await new Promise((r) => setTimeout(r, 10000));
      // Then the picture comes to rest, however long a loaded machine takes to get there: 30
      // pictures in a row alike, 100 ms apart or more. A caret that goes on blinking, or anything
      // else that keeps moving, never gives that, and the wait's bound fails it.
      const untilStill = async (what, file) => {
        let last = null;
        let alike = 0;
        let changes = 0;
        let unreadable = 0;
        await until(
          `${what} (30 pictures in a row alike)`,
          async () => {
            await new Promise((r) => setTimeout(r, 100));
            const img = w.picture(join(w.data, file));
            if (!img) {
              unreadable++;
              return false;
            }
            if (last && img.px.equals(last.px)) alike++;
            else {
              if (last) changes++;
              last = img;
              alike = 0;
            }
            return alike >= 30;
          },
          90000,
        ).catch((e) => {
          e.message += ` (the picture changed ${changes} times; unreadable ${unreadable} times)`;
          throw e;
        });
      };
      await untilStill("the idle window's picture to stay still", "still.ppm");

      // Text left in the field: its caret comes to rest as well (a caret that goes on blinking
      // never gives 30 pictures alike); the next key goes on in the field.
      w.xdotool("windowfocus", "--sync", w.win);
      w.xdotool("type", "--delay", "20", "192.168");
      await untilStill("the caret's rest with text left in the connect field", "rest.ppm");
      w.xdotool("key", "ctrl+a", "BackSpace");
      await w.connectTo(host.address);
      assert.ok(await w.end("SIGTERM"), w.log.join("\n"));
      assertCleanEnd(w, "SIGTERM");
    } finally {
      await w.cleanup();
      await host.close();
    }
  });

  test("sharing with a viewer connected: the window's close request asks, the session lasts until the answer, and the answer ends both", async () => {
    // The window's saved settings: sharing on a loopback port of its own, without the rendezvous server.
    const home = mkdtempSync(join(tmpdir(), "ryn-window-host-"));
    const port = await freePort();
    mkdirSync(join(home, "T-VANO"), { recursive: true });
    writeFileSync(join(home, "T-VANO", "ayarlar.json"), JSON.stringify({ port, bind_addr: "127.0.0.1", internet_enabled: false }), { mode: 0o600 });
    const w = startCheckedWindow(screen, { XDG_DATA_HOME: home, HOME: home });
    let viewer = null;
    try {
      await mainScreen(w);
      // The connect field has the focus; the share switch is the control before it.
      w.xdotool("windowfocus", "--sync", w.win);
      w.xdotool("key", "shift+Tab");
      w.xdotool("key", "space");
      await until(`sharing on port ${port}`, () => udpPortBound(port), 60000);

      viewer = await TestShell.start(programs, { name: "viewer" });
      const target = `127.0.0.1:${port}`;
      const fingerprint = await viewer.invoke("viewer_connect", { target, pinCode: null, acceptFingerprint: null }).then(
        () => null,
        (e) => e.value?.details?.fingerprint ?? e.value?.fingerprint,
      );
      assert.ok(fingerprint, "the viewer was not shown the host's key");
      const connecting = viewer.invoke("viewer_connect", { target, pinCode: null, acceptFingerprint: fingerprint });
      connecting.catch(() => {});
      // The consent question over the dimmed window; "Onayla" (the primary colour) takes a real
      // click once armed.
      const armed = await w.pictureWhere("the consent question with its approval armed", (img) => sidebar(img) < 1000 && blockOf(img, PRIMARY));
      const b = blockOf(armed, PRIMARY);
      w.xdotool("mousemove", "--window", w.win, String(Math.round((b.x0 + b.x1) / 2)), String(b.y0 + 3));
      w.xdotool("click", "1");
      await connecting;
      const live = async () => (await viewer.invoke("viewer_status"))?.session ?? null;
      assert.ok(await live(), "no session after the approval");
      await w.pictureWhere("the main screen with the session's banner", (img) => sidebar(img) > 10000);

      // The close request only asks; the session goes on meanwhile.
      closeRequest(w);
      await w.pictureWhere("the close question", (img) => count(img, { x: img.w / 2 - 150, y: img.h / 2 - 50, w: 300, h: 100 }, WHITE, 2) > 15000);
      assert.equal(exitOf(w).code, null, "the close request alone ended the program");
      assert.equal(exitOf(w).signal, null, "the close request alone ended the program");
      assert.ok(await live(), "the close request alone ended the session");
      // "Vazgeç", then "Uygulamayı kapat".
      w.xdotool("key", "Tab");
      w.xdotool("key", "Tab");
      w.xdotool("key", "Return");
      assert.ok(await w.end(null), `the program did not end after "Uygulamayı kapat":\n${w.log.join("\n")}`);
      assertCleanEnd(w, "app_exit");
      await until("the session's end on the viewer", async () => !(await live()), 30000);
    } catch (e) {
      e.message += `\n-- program log:\n${w.log.join("\n")}\n${w.appLog()}\n-- viewer log:\n${viewer?.log.join("\n") ?? ""}`;
      throw e;
    } finally {
      await w.cleanup();
      await viewer?.close();
      rmSync(home, { recursive: true, force: true });
    }
  });

  test("connected to a host: the connection details copy the support text to the clipboard", async () => {
    const host = await E2EHost.start(programs, { seed: 32 });
    const w = startCheckedWindow(screen);
    try {
      await connectWindow(w, host);
      assert.equal(clipboardText(w.env), null, "the clipboard is empty before the copy");
      // The details button (the toolbar's first) shows once the picture flows. The first click on
      // the picture only gives it the focus; Ctrl+Alt+Home moves the focus to the toolbar's first
      // button, Return opens the details, Tab reaches "Destek bilgisi kopyala" and Return presses it.
      const geometry = w.xdotool("getwindowgeometry", w.win);
      const [, gw, gh] = /Geometry: (\d+)x(\d+)/.exec(geometry).map(Number);
      let copied = null;
      for (let attempt = 0; attempt < 6 && copied === null; attempt++) {
        await new Promise((r) => setTimeout(r, 2000));
        w.xdotool("mousemove", "--window", w.win, String(Math.round(gw / 2)), String(Math.round(gh / 2)));
        w.xdotool("click", "1");
        w.xdotool("key", "ctrl+alt+Home");
        w.xdotool("key", "Return");
        await new Promise((r) => setTimeout(r, 1000));
        w.xdotool("key", "Tab");
        w.xdotool("key", "Return");
        copied = await until("the support text on the clipboard", () => clipboardText(w.env), 5000).catch(() => null);
        if (copied === null) w.xdotool("key", "Escape");
      }
      assert.ok(copied, "nothing was copied");
      assert.match(copied, /^T-VANO destek bilgisi\n/);
      assert.match(copied, /Uygulama sürümü: /, copied);
    } catch (e) {
      e.message += `\n-- host log:\n${host.log.join("\n")}\n-- program log:\n${w.log.join("\n")}`;
      throw e;
    } finally {
      await w.cleanup();
      await host.close();
    }
  });
});
