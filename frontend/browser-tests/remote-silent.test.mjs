// A host that stops answering mid-session: once the native side says nothing has come from it for
// a while, the toolbar no longer shows the last good grade and picture rate but that the host does
// not answer, at 0 pictures a second, and the warning bar says the session waits for it until the
// connection ends; when the host is heard again the usual grade comes back.
import { after, before, describe, test } from "./bounded-test.mjs";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { sharedBrowser, withShellPage } from "./browser.mjs";
import { startViewerShell, viewerSession } from "./mock-shell.mjs";

const fixture = new Uint8Array(readFileSync(new URL("../tests/fixtures/x264-320x240.bin", import.meta.url)));

const session = viewerSession({ session_id: 4294967299, video: { session_id: 4294967299, width: 320, height: 240, fps: 30 } });

const stats = (over = {}) => ({
  session_id: session.session_id,
  fps: 30,
  kbps: 1500,
  rtt_ms: 2,
  dropped: 0,
  dropped_recent: 0,
  loss_pct: 0,
  host_skipped: 0,
  encode_ms: 4,
  capture_fps: 30,
  encoder: "libx264",
  hardware: false,
  host_silent: false,
  ...over,
});

const browser = sharedBrowser({ before, after });

describe("a host that stops answering", () => {
  test("the toolbar says so at 0 pictures a second and the session says it waits, until the host is heard again", async () => {
    // The recorded frames again every 600 ms while the host "lives", so that the page measures the
    // rate it draws at; nothing once it is gone.
    let alive = true;
    let last = 0;
    const shell = await startViewerShell(session, {
      frame: () => {
        if (!alive || Date.now() - last < 600) return null;
        last = Date.now();
        return fixture;
      },
      support_info: () => ({}),
    });
    await withShellPage(browser(), shell, { viewport: { width: 1200, height: 700 } }, async ({ page, errors }) => {
      await page.locator('canvas.remote-canvas[data-phase="akiyor"]').waitFor({ timeout: 10000 });
      const health = page.locator("button.remote-health");
      const rate = health.getByText(/^· saniyede \d+ kare$/);
      // The host's statistics each half second until the page has measured the rate it draws at.
      for (let i = 0; i < 30 && !/saniyede [1-9]\d* kare/.test((await health.textContent()) ?? ""); i++) {
        shell.emit("ryn://video-stats", stats());
        await page.waitForTimeout(500);
      }
      await health.getByText("Bağlantı iyi", { exact: true }).waitFor({ timeout: 1000 });
      assert.match(await rate.textContent(), /saniyede [1-9]\d* kare/);
      assert.equal(await page.getByRole("alert").count(), 0);

      alive = false;
      shell.emit("ryn://video-stats", stats({ fps: 0, kbps: 0, host_silent: true }));
      await health.getByText("Karşı bilgisayardan yanıt gelmiyor", { exact: true }).waitFor({ timeout: 5000 });
      assert.equal(await health.locator(".status-dot.tone-err").count(), 1);
      assert.equal(await rate.textContent(), "· saniyede 0 kare");
      assert.equal(await health.getByText("Bağlantı iyi").count(), 0);
      // The last round trip is no news of a host that does not answer.
      assert.equal(await health.getByText("2 ms", { exact: false }).count(), 0);
      const warning = page.getByRole("alert");
      assert.equal(await warning.textContent(), "Karşı bilgisayardan yanıt gelmiyor. Yanıt bekleniyor; gelmezse bağlantı kendiliğinden sona erer.");
      await health.click();
      const details = page.getByRole("dialog", { name: "Bağlantı ayrıntıları" });
      await details.getByText("saniyede 0 kare", { exact: true }).waitFor();
      await page.keyboard.press("Escape");
      await details.waitFor({ state: "detached" });

      // Heard again: as at the start, the host's statistics each half second until the page has
      // measured the rate it draws at again (on a loaded machine the first may come before any
      // picture has).
      alive = true;
      const good = health.getByText("Bağlantı iyi", { exact: true });
      for (let i = 0; i < 30 && !(await good.count()); i++) {
        shell.emit("ryn://video-stats", stats());
        await page.waitForTimeout(500);
      }
      await good.waitFor({ timeout: 1000 });
      await warning.waitFor({ state: "detached" });
      assert.deepEqual(errors, []);
    });
  });
});
