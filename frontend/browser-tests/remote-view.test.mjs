// The remote view against a scripted native side: real libx264 frames through the poll, decoded
// by Chromium's WebCodecs and drawn on the canvas; mouse and keys coming back as input batches.
import { after, before, describe, test } from "./bounded-test.mjs";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { sharedBrowser, withShellPage, shotPath } from "./browser.mjs";
import { startViewerShell, viewerSession } from "./mock-shell.mjs";

const fixture = new Uint8Array(readFileSync(new URL("../tests/fixtures/x264-320x240.bin", import.meta.url)));

const session = viewerSession({
  session_id: 4294967297,
  host_name: "ofis <b>pc</b>",
  video: { session_id: 4294967297, width: 320, height: 240, fps: 30 },
});

// The picture the sample writer draws for frame `n` (its pattern, in RGB).
function expectedPixel(x, y, n, w = 320, h = 240) {
  const bars = [[235, 235, 235], [235, 235, 16], [16, 235, 235], [16, 235, 16], [235, 16, 235], [235, 16, 16], [16, 16, 235], [16, 16, 16]];
  const sq = Math.floor(h / 8);
  const sx = (n * 4) % (w - sq);
  if (x >= sx && x < sx + sq && y >= h / 2 && y < h / 2 + sq) return [235, 128, 16];
  if (y < Math.floor((h * 2) / 3)) return bars[Math.floor((x * 8) / w)];
  const v = 16 + Math.floor((219 * x) / (w - 1));
  return [v, v, v];
}

function psnr(rgba, w, h, n) {
  let se = 0;
  let count = 0;
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const e = expectedPixel(x, y, n, w, h);
      for (let c = 0; c < 3; c++) {
        const d = rgba[(y * w + x) * 4 + c] - e[c];
        se += d * d;
        count++;
      }
    }
  }
  const mse = se / count;
  return mse === 0 ? 99 : 10 * Math.log10((255 * 255) / mse);
}

const browser = sharedBrowser({ before, after });

// The recorded frames once, then nothing more.
function videoShell(viewedSession = session, overrides = {}) {
  let served = false;
  return startViewerShell(viewedSession, {
    frame: () => {
      if (served) return null;
      served = true;
      return fixture;
    },
    viewer_disconnect: () => true,
    ...overrides,
  });
}

describe("remote view", () => {
  test("libx264 frames reach the canvas (PSNR ≥ 30 dB against the drawn pattern)", async () => {
    const shell = await videoShell();
    await withShellPage(browser(), shell, {}, async ({ page, context, errors }) => {
      await page.locator('canvas.remote-canvas[data-phase="akiyor"]').waitFor({ timeout: 10000 });
      await page.waitForTimeout(300);
      const { w, h, data } = await page.evaluate(() => {
        const c = document.querySelector("canvas.remote-canvas");
        const ctx = c.getContext("2d");
        return { w: c.width, h: c.height, data: Array.from(ctx.getImageData(0, 0, c.width, c.height).data) };
      });
      assert.equal(w, 320);
      assert.equal(h, 240);
      const db = psnr(data, w, h, 11);
      assert.ok(db >= 30, `PSNR ${db.toFixed(1)} dB`);
      // The host's name is shown as text, never as markup.
      await page.getByText("ofis <b>pc</b>").waitFor();
      assert.equal(await page.locator(".remote-toolbar b").count(), 0);
      assert.deepEqual(errors, []);
    });
  });

  // The bars' centres of the top band and the ramp's middle, against the colours the picture was
  // written with (BT.709, limited range, as the host's encoder writes it): through Chromium's own
  // RGBA conversion, and through the page's conversion of the planes, as on an engine that cannot
  // convert. Chromium's conversion also maps the stream's BT.709 transfer curve to sRGB, which
  // moves levels near black by up to about a dozen; the page's conversion keeps them.
  for (const [way, tolerance] of [
    ["rgba-copy", 12],
    ["planes", 4],
  ]) {
    test(`the drawn colours match the known picture (${way}, within ${tolerance} levels)`, async () => {
      const shell = await videoShell();
      // An engine without the RGBA copy: the frames refuse it.
      const init =
        way === "planes"
          ? () => {
              const size = VideoFrame.prototype.allocationSize;
              VideoFrame.prototype.allocationSize = function (options) {
                if (options && options.format) throw new DOMException("no conversion", "NotSupportedError");
                return size.call(this, options);
              };
            }
          : null;
      await withShellPage(browser(), shell, { init }, async ({ page, context, errors }) => {
        await page.locator(`canvas.remote-canvas[data-phase="akiyor"][data-drawing="${way}"]`).waitFor({ timeout: 10000 });
        await page.waitForTimeout(300);
        const r = await page.evaluate(() => {
          const c = document.querySelector("canvas.remote-canvas");
          const x = c.getContext("2d");
          const at = (px, py) => Array.from(x.getImageData(px, py, 1, 1).data.slice(0, 3));
          const points = [];
          for (let i = 0; i < 8; i++) points.push([i * 40 + 20, 40]);
          points.push([160, 220], [40, 220], [280, 220]);
          return { w: c.width, h: c.height, samples: points.map(([px, py]) => ({ px, py, rgb: at(px, py) })) };
        });
        assert.equal(`${r.w}x${r.h}`, "320x240");
        for (const { px, py, rgb } of r.samples) {
          const want = expectedPixel(px, py, 11);
          const off = Math.max(...rgb.map((v, i) => Math.abs(v - want[i])));
          assert.ok(off <= tolerance, `(${px}, ${py}): drawn ${rgb}, written ${want}`);
        }
        assert.deepEqual(errors, []);
      });
    });
  }

  test("the first click only focuses; later clicks, moves and keys are sent as input batches", async () => {
    const shell = await videoShell();
    await withShellPage(browser(), shell, { viewport: { width: 1000, height: 700 } }, async ({ page, context }) => {
      const canvas = page.locator('canvas.remote-canvas[data-phase="akiyor"]');
      await canvas.waitFor({ timeout: 10000 });
      await page.evaluate(() => document.activeElement.blur());
      const box = await canvas.boundingBox();
      const sent = () => shell.callsOf("send_input_batch").flatMap((c) => c.args.events);
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      await page.waitForTimeout(300);
      assert.equal(sent().filter((e) => "MouseButton" in e).length, 0);
      await page.waitForTimeout(200);
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      await page.keyboard.press("KeyA");
      await page.waitForTimeout(300);
      const events = sent();
      const buttons = events.filter((e) => "MouseButton" in e).map((e) => e.MouseButton);
      assert.deepEqual(buttons, [
        { button: 0, down: true },
        { button: 0, down: false },
      ]);
      const move = events.find((e) => "MouseMove" in e).MouseMove;
      assert.ok(Math.abs(move.x - 0.5) < 0.01 && Math.abs(move.y - 0.5) < 0.01, JSON.stringify(move));
      const keys = events.filter((e) => "Key" in e).map((e) => e.Key);
      assert.deepEqual(keys, [
        { code: "KeyA", down: true },
        { code: "KeyA", down: false },
      ]);
      // Alt held while the window loses focus: released with a Ctrl tap first.
      await page.keyboard.down("AltLeft");
      await page.waitForTimeout(100);
      const before = sent().length;
      await page.evaluate(() => document.querySelector("canvas.remote-canvas").blur());
      await page.waitForTimeout(300);
      assert.deepEqual(
        sent().slice(before).map((e) => e.Key),
        [
          { code: "ControlLeft", down: true },
          { code: "ControlLeft", down: false },
          { code: "AltLeft", down: false },
        ],
      );
      await page.keyboard.up("AltLeft");
      await page.getByRole("button", { name: "Bağlantıyı Kes" }).click();
      await page.getByRole("heading", { name: "Bağlantı", level: 1 }).waitFor();
      assert.equal(shell.callsOf("viewer_disconnect").length, 1);
      assert.equal(await page.getByText("Bağlantı kapandı").count(), 0);
    });
  });

  test("a slow decoder here on a fast link: the label blames this computer and the reason is read in full", async () => {
    // Every decoded picture reaches the page 70 ms after its decoder gave it back, as on a
    // computer too slow to decode in time.
    const init = `{
      const VD = globalThis.VideoDecoder;
      globalThis.VideoDecoder = class extends VD {
        constructor(init) { super({ ...init, output: (p) => setTimeout(() => init.output(p), 70) }); }
      };
    }`;
    // The recorded frames again every 600 ms, so that the page measures its decoding each second.
    let last = 0;
    const shell = await startViewerShell(session, {
      frame: () => {
        if (Date.now() - last < 600) return null;
        last = Date.now();
        return fixture;
      },
    });
    await withShellPage(browser(), shell, { viewport: { width: 1100, height: 700 }, init }, async ({ page, errors }) => {
      await page.locator('canvas.remote-canvas[data-phase="akiyor"]').waitFor({ timeout: 10000 });
      // The host's statistics each half second, as it sends them, until the page has measured
      // its decoding (once a second) and graded it.
      const health = page.locator("button.remote-health");
      for (let i = 0; i < 30 && (await health.locator(".remote-health-reasons").count()) === 0; i++) {
        shell.emit("ryn://video-stats", { session_id: session.session_id, fps: 30, kbps: 1500, rtt_ms: 2, dropped: 0, dropped_recent: 0, loss_pct: 0, host_skipped: 0, encode_ms: 4, capture_fps: 30, encoder: "libx264", hardware: false });
        await page.waitForTimeout(500);
      }
      await health.getByText("Bu bilgisayar yavaş", { exact: true }).waitFor({ timeout: 1000 });
      assert.equal(await health.locator(".status-dot.tone-err").count(), 1);
      assert.equal(await health.getByText("Bağlantı", { exact: false }).count(), 0);
      const reasons = health.locator(".remote-health-reasons");
      assert.equal(await reasons.textContent(), "· Görüntü bu bilgisayarda yavaş açılıyor");
      await page.screenshot({ path: shotPath("health-slow-decoder.png") });
      // Nothing of the reason is cut: its box holds all its text and stands inside the toolbar.
      const fit = await reasons.evaluate((el) => {
        const box = el.getBoundingClientRect();
        const bar = el.closest(".remote-toolbar").getBoundingClientRect();
        return { cut: el.scrollWidth > el.clientWidth + 1, inside: box.left >= bar.left && box.right <= bar.right + 0.5 && box.bottom <= bar.bottom + 0.5 };
      });
      assert.deepEqual(fit, { cut: false, inside: true });
      assert.deepEqual(errors, []);
    });
  });

  test("statistics grade the link, the host's cursor is drawn apart, special keys go out in order", async () => {
    const cursorSession = { ...session, remote_cursor: true };
    const shell = await videoShell(cursorSession, {
      viewer_cursor_state: () => ({
        shapes: [{ session_id: session.session_id, id: 3, width: 2, height: 2, hot_x: 0, hot_y: 0, scale: 1, rgba: Buffer.alloc(16, 255).toString("base64") }],
        pos: null,
      }),
    });
    await withShellPage(browser(), shell, {}, async ({ page, context }) => {
      await page.locator('canvas.remote-canvas[data-phase="akiyor"]').waitFor({ timeout: 10000 });
      assert.equal(shell.callsOf("viewer_cursor_state").length, 1);
      shell.emit("ryn://cursor", { session_id: session.session_id, x: 0.5, y: 0.5, visible: true, shape: 3 });
      await page.waitForFunction(() => document.querySelector("canvas.remote-cursor").style.visibility === "visible");
      shell.emit("ryn://video-stats", { session_id: session.session_id, fps: 30, kbps: 1500, rtt_ms: 151, dropped: 0, dropped_recent: 0, loss_pct: 0, host_skipped: null, encode_ms: 4, capture_fps: 30, encoder: "libx264", hardware: false });
      const health = page.locator("button.remote-health[title=\"Bağlantı ayrıntıları\"]");
      await health.getByText("Bağlantı zayıf").waitFor();
      await page.waitForTimeout(200);
      await page.screenshot({ path: shotPath("item7-health-poor.png") });
      // The reason stands beside the grade, not only in the details.
      await health.getByText("· Gecikme yüksek (151 ms)").waitFor();
      // A fast loopback with a slow host encoder: the label names the host, not the link.
      shell.emit("ryn://video-stats", { session_id: session.session_id, fps: 30, kbps: 1500, rtt_ms: 0.4, dropped: 0, dropped_recent: 0, loss_pct: 0, host_skipped: 0, encode_ms: 31.5, capture_fps: 30, encoder: "libx264", hardware: false });
      await health.getByText("Karşı bilgisayar yavaş").waitFor();
      await page.screenshot({ path: shotPath("item7-health.png") });
      await health.getByText("· Karşı bilgisayar görüntüyü yavaş hazırlıyor").waitFor();
      assert.equal(await health.getByText("Gecikme yüksek", { exact: false }).count(), 0);
      shell.emit("ryn://video-stats", { session_id: session.session_id, fps: 30, kbps: 1500, rtt_ms: 151, dropped: 0, dropped_recent: 0, loss_pct: 0, host_skipped: null, encode_ms: 4, capture_fps: 30, encoder: "libx264", hardware: false });
      await health.getByText("· Gecikme yüksek (151 ms)").waitFor();
      await health.click();
      const details = page.getByRole("dialog", { name: "Bağlantı ayrıntıları" });
      await details.getByText("Gecikme yüksek (151 ms)").waitFor();
      await details.getByText("saniyede 30 kare · 1,5 Mbit/sn").waitFor();
      await details.getByText("işlemci · kare başına 4,0 ms").waitFor();
      await page.keyboard.press("Escape");
      await details.waitFor({ state: "detached" });
      const before = shell.callsOf("send_input_batch").length;
      await page.getByRole("button", { name: "Özel tuş gönder (Super tuşu, Alt+Tab…)" }).click();
      await page.getByRole("menuitem", { name: "Uçbirim aç (Ctrl+Alt+T)" }).click();
      await page.waitForTimeout(300);
      const keys = shell
        .callsOf("send_input_batch")
        .slice(before)
        .flatMap((c) => c.args.events)
        .filter((e) => "Key" in e)
        .map((e) => `${e.Key.code}${e.Key.down ? "+" : "-"}`);
      assert.deepEqual(keys, ["ControlLeft+", "AltLeft+", "KeyT+", "KeyT-", "AltLeft-", "ControlLeft-"]);
    });
  });
});
