// A page left alone stays still: with sharing off or on (local only, or the rendezvous server
// registered, being reached or unreachable) nothing on it animates for ever, no timer changes it
// and it asks for no animation frames, so the engine has nothing to paint again. A machine without
// a graphics card paints in software, where an endless animation alone keeps a processor core
// busy. With a viewer connected the banner's clock ticks, but nothing animates for ever there
// either. The connect field, which has the focus when the page opens, lets it go (and its blinking
// caret with it) once nobody has typed or clicked for a while, and takes it back at the next key;
// so does any text field that has the focus, with text in it or not.
import { after, before, describe, test } from "./bounded-test.mjs";
import assert from "node:assert/strict";
import { sharedBrowser, withShellPage } from "./browser.mjs";
import { Reject, hostState, startMockShell } from "./mock-shell.mjs";
import { settingsView } from "./settings-view.mjs";

const browser = sharedBrowser({ before, after });

const internet = (state, over = {}) => ({ state, reason: null, message: "", public_addr: null, available: true, ...over });
const running = (net, over = {}) => hostState({ running: true, port: 47624, addresses: [{ ip: "10.0.0.2", name: "ağ" }], internet: net, ...over });

const idleStates = [
  ["sharing off", hostState(), internet("off", { reason: "host_stopped" })],
  ["sharing on, local network only", running(internet("off", { reason: "disabled" })), internet("off", { reason: "disabled" })],
  ["sharing on, registered with the server", running(internet("registered")), internet("registered")],
  ["sharing on, reaching the server", running(internet("connecting")), internet("connecting")],
  ["sharing on, the server unreachable", running(internet("offline", { message: "Sunucuya ulaşılamadı." })), internet("offline", { message: "Sunucuya ulaşılamadı." })],
];

// Counts the page's animation frame requests from its first script on.
const countFrames = () => {
  window.__rynFrames = 0;
  const ask = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (fn) => {
    window.__rynFrames++;
    return ask(fn);
  };
};

// The running animations that never end, each named by its element's classes.
const endless = (page) =>
  page.evaluate(() =>
    document
      .getAnimations()
      .filter((a) => a.playState === "running" && a.effect?.getComputedTiming().iterations === Infinity)
      .map((a) => `${a.effect?.target?.className ?? "?"} (${a.animationName ?? a.id ?? "animation"})`),
  );

async function withState(host, net, fn) {
  const shell = await startMockShell({ host_status: () => host, internet_status: () => net });
  await withShellPage(browser(), shell, { init: countFrames }, async ({ page }) => {
    await page.getByRole("switch", { name: "Ekran paylaşımı" }).waitFor();
    await fn(page);
  });
}

describe("the idle page", () => {
  for (const [name, host, net] of idleStates) {
    test(`${name}: no endless animation, and once its short animations end nothing changes or asks to be drawn`, async () => {
      await withState(host, net, async (page) => {
        assert.deepEqual(await endless(page), [], "animations that never end");
        // Animations that run a few times end by themselves: wait for them, then watch the page.
        await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));
        const watched = await page.evaluate(async () => {
          const changes = [];
          const seen = new MutationObserver((records) => {
            for (const r of records) changes.push(`${r.type} on ${r.target.nodeName}.${r.target.className ?? ""}`);
          });
          seen.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
          const frames = window.__rynFrames;
          await new Promise((r) => setTimeout(r, 3000));
          seen.disconnect();
          return { changes, frames: window.__rynFrames - frames, animations: document.getAnimations().length };
        });
        assert.deepEqual(watched.changes, [], "the idle page changed");
        assert.equal(watched.frames, 0, "the idle page asked for animation frames");
        assert.equal(watched.animations, 0, "animations still running");
      });
    });
  }

  test("the connect field's caret rests after 10 s without a key or a click, and the next key lands in the field", async () => {
    await withState(hostState(), internet("off", { reason: "host_stopped" }), async (page) => {
      const field = page.locator("#connect-target");
      const focused = () => page.evaluate(() => document.activeElement?.id ?? "");
      assert.equal(await focused(), "connect-target");
      // A key keeps it awake.
      await page.waitForTimeout(6000);
      await page.keyboard.press("Shift");
      await page.waitForTimeout(6000);
      assert.equal(await focused(), "connect-target", "the field let the focus go although a key was pressed 6 s ago");
      await page.waitForFunction(() => document.activeElement === document.body, null, { timeout: 6000 });
      await page.keyboard.type("123");
      assert.equal(await focused(), "connect-target");
      assert.equal(await field.inputValue(), "123");
    });
  });

  // Text left in a field that has the focus: the caret rests as in an empty one, and the next key
  // goes on where the caret was. The field's own check of what was typed does not take the rest
  // for leaving it.
  const textFields = [
    ["the connect field with a half-typed address", null, "Karşı tarafın numarası ya da adresi", "192.168", "1", "192.1681"],
    ["a settings field", "Ayarlar", "Bu bilgisayarın adı", "masa", "2", "masa2"],
    ["the records' search", "Kayıtlar", "Kayıtlarda ara", "kod", "u", "kodu"],
  ];
  for (const [name, menu, label, typed, next, after] of textFields) {
    test(`${name}: with text in it, the caret rests too and the next key goes on where it was`, async () => {
      const shell = await startMockShell({ settings_get: () => settingsView(), audit_tail: () => [], monitors: () => [], local_addresses: () => [] });
      await withShellPage(browser(), shell, {}, async ({ page, errors }) => {
        await page.getByRole("switch", { name: "Ekran paylaşımı" }).waitFor();
        if (menu) await page.getByRole("navigation", { name: "Ana menü" }).getByRole("button", { name: menu }).click();
        const field = page.getByLabel(label, { exact: true });
        await field.click();
        await field.fill("");
        await page.keyboard.type(typed);
        await page.waitForFunction(() => document.activeElement === document.body, null, { timeout: 15000 });
        assert.equal(await field.getAttribute("aria-invalid"), null, "the pause was taken for leaving the field");
        await page.keyboard.type(next);
        assert.equal(await field.inputValue(), after);
        assert.ok(await field.evaluate((el) => document.activeElement === el), "the key did not bring the focus back");
        assert.deepEqual(errors, []);
      });
    });
  }

  // Enter is acted on as it goes down: pressed after the caret's rest, it must still connect, not
  // only bring the focus back.
  test("the connect field: Enter pressed after the caret's rest connects to what was typed", async () => {
    const shell = await startMockShell({
      settings_get: () => settingsView(),
      audit_tail: () => [],
      monitors: () => [],
      local_addresses: () => [],
      viewer_connect: () => {
        throw new Reject({ kind: "unreachable", message: "Karşı bilgisayara ulaşılamadı." });
      },
    });
    await withShellPage(browser(), shell, {}, async ({ page }) => {
      await page.getByRole("switch", { name: "Ekran paylaşımı" }).waitFor();
      const field = page.getByLabel("Karşı tarafın numarası ya da adresi", { exact: true });
      await field.click();
      await page.keyboard.type("127.0.0.1:47600");
      await page.waitForFunction(() => document.activeElement === document.body, null, { timeout: 15000 });
      await page.keyboard.press("NumpadEnter");
      for (let i = 0; i < 50 && shell.callsOf("viewer_connect").length === 0; i++) await page.waitForTimeout(100);
      assert.equal(shell.callsOf("viewer_connect").length, 1, "Enter after the rest did not connect");
      assert.equal(shell.callsOf("viewer_connect")[0].args.target, "127.0.0.1:47600");
    });
  });

  test("a viewer connected: the banner and the badge show it without an endless animation", async () => {
    const session = {
      session_id: 7,
      device_id: "222333444",
      fingerprint_display: "EEEEEEEE EEEEEEEE EEEEEEEE EEEEEEEE",
      fingerprint_hex: "e".repeat(64),
      addr: "192.168.1.30:50001",
      viewer_name: "Ayşe",
      started_at: Date.now(),
      via_relay: false,
    };
    const net = internet("registered");
    await withState(running(net, { session }), net, async (page) => {
      await page.getByRole("region", { name: "Uzaktan kullanım uyarısı" }).waitFor();
      assert.deepEqual(await endless(page), [], "animations that never end");
    });
  });
});
