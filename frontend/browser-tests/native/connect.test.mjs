// The connect flow of the real viewer program, driven through its page, against the small loopback
// host program: a host met for the first time and trusted (its picture reaches the canvas and it
// joins the known hosts and the records), a known address answering with another key, an access
// code refused until the host locks the viewer out, and an address where nothing answers.
import { after, before, describe, test } from "../bounded-test.mjs";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { sharedBrowser, openPage } from "../browser.mjs";
import { E2EHost, TestShell, exitOf, freePort, nativePrograms, nav, realShell, until } from "./harness.mjs";

const programs = nativePrograms({ x: false, e2eHost: true });
const skip = programs.skip ?? false;
const browser = sharedBrowser({ before, after }, { skip });

// Requests the program refuses show in the console as failed loads; nothing else may go wrong.
const pageFaults = (errors) => errors.filter((e) => !/Failed to load resource/.test(e.message));

// A viewer program (with `settings` written into its data folder first, when given) and a host
// program; `body` runs with both, then everything ends and both must have ended cleanly.
async function withSides({ host: hostOptions = {}, settings = null }, body) {
  const host = await E2EHost.start(programs, hostOptions);
  const dataHome = mkdtempSync(join(tmpdir(), "ryn-viewer-"));
  if (settings) {
    const dir = join(dataHome, "T-VANO");
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    writeFileSync(join(dir, "ayarlar.json"), JSON.stringify(settings(host)), { mode: 0o600 });
  }
  let viewer = null;
  let opened = null;
  let failure = null;
  try {
    viewer = await TestShell.start(programs, { dataHome, name: "viewer" });
    opened = await openPage(browser(), realShell(viewer));
    await body({ host, viewer, page: opened.page, errors: opened.errors });
  } catch (e) {
    failure = e;
  }
  await opened?.context.close();
  await viewer?.close();
  await host.close();
  rmSync(dataHome, { recursive: true, force: true });
  if (failure) {
    // The whole of both programs' output goes to a file beside the failure.
    const logs = join(tmpdir(), `ryn-connect-test-${process.pid}-${Date.now()}.log`);
    writeFileSync(logs, [...host.lines, "-- host", ...host.log, "-- viewer", ...(viewer?.log ?? [])].join("\n"));
    failure.message += `\n-- host lines:\n${host.lines.join("\n")}\n-- both programs' output: ${logs}`;
    throw failure;
  }
  assert.deepEqual(exitOf(viewer), { code: 0, signal: null }, viewer.log.join("\n"));
  assert.deepEqual(exitOf(host), { code: 0, signal: null }, host.log.join("\n"));
}

async function connectTo(page, target) {
  await page.getByLabel("Karşı tarafın numarası ya da adresi").fill(target);
  await page.getByRole("button", { name: "Bağlan", exact: true }).click();
}

describe("connecting from the real viewer's page", { skip }, () => {
  test("a host met for the first time: declined once, then trusted; its picture arrives and it is remembered", async () => {
    await withSides({ host: { seed: 11 } }, async ({ host, page, errors }) => {
      await connectTo(page, host.address);
      const first = page.getByRole("dialog", { name: "Bu bilgisayara ilk kez bağlanıyorsunuz" });
      await first.waitFor({ timeout: 30000 });
      // The dialog names the host's device number and shows its fingerprint.
      assert.match(await first.getByLabel("Parmak izi").innerText(), /[0-9A-F]{8}/);
      await first.locator("[data-identity-cancel]").click();
      await first.waitFor({ state: "detached" });
      assert.equal(host.lines.includes("session_started"), false);

      await connectTo(page, host.address);
      await first.waitFor({ timeout: 30000 });
      await first.getByRole("button", { name: "Güven ve bağlan" }).click();
      // The host program consents by itself; the session's picture reaches the canvas.
      await page.locator('canvas.remote-canvas[data-phase="akiyor"]').waitFor({ timeout: 30000 });
      await until("session_started on the host", () => host.lines.includes("session_started"));
      const lit = await until("a drawn canvas", () =>
        page.evaluate(() => {
          const c = document.querySelector("canvas.remote-canvas");
          if (!c || c.width === 0) return null;
          const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
          let bright = 0;
          for (let i = 0; i < d.length; i += 4 * 97) if (d[i] + d[i + 1] + d[i + 2] > 96) bright++;
          return bright > 50 ? `${c.width}x${c.height}` : null;
        }),
      );
      assert.equal(lit, "640x360");

      await page.getByRole("button", { name: "Bağlantıyı Kes" }).click();
      await page.getByRole("heading", { name: "Bağlantı", level: 1 }).waitFor({ timeout: 20000 });
      // The trusted host is now a known host with its address, and a connect to it asks nothing.
      const entry = page.getByTitle("E2E Ana Bilgisayar bilgisayarına bağlan");
      await entry.waitFor({ timeout: 20000 });
      assert.match(await entry.innerText(), new RegExp(host.address.replace(/\./g, "\\.")));
      await entry.click();
      await page.locator('canvas.remote-canvas[data-phase="akiyor"]').waitFor({ timeout: 30000 });
      assert.equal(await first.count(), 0);
      await page.getByRole("button", { name: "Bağlantıyı Kes" }).click();
      await page.getByRole("heading", { name: "Bağlantı", level: 1 }).waitFor({ timeout: 20000 });

      await nav(page, "Kayıtlar").click();
      await page.locator('.records-row[data-tip="baglanti_kuruldu"]').first().waitFor({ timeout: 20000 });
      assert.deepEqual(pageFaults(errors), []);
    });
  });

  test("a known address answering with another key: the changed-identity dialog, and nothing is connected", async () => {
    const oldKey = "ab".repeat(32);
    const settings = (host) => ({ known_hosts: [{ fingerprint_hex: oldKey, last_addr: host.address, host_name: "Eski Bilgisayar" }] });
    await withSides({ host: { seed: 12 }, settings }, async ({ host, page, errors }) => {
      // The stored entry is listed; connecting to its address meets the new key.
      await page.getByTitle("Eski Bilgisayar bilgisayarına bağlan").waitFor();
      await connectTo(page, host.address);
      const changed = page.getByRole("dialog", { name: "Dikkat: bu bilgisayarın kimliği değişmiş" });
      await changed.waitFor({ timeout: 30000 });
      const accept = changed.getByRole("button", { name: "Yine de bağlan" });
      assert.equal(await accept.isDisabled(), true);
      await changed.getByRole("checkbox").check();
      assert.equal(await accept.isEnabled(), true);
      await changed.locator("[data-identity-cancel]").click();
      await changed.waitFor({ state: "detached" });
      assert.equal(host.lines.includes("session_started"), false);
      // The old entry stays as it was.
      assert.match(await page.getByTitle("Eski Bilgisayar bilgisayarına bağlan").innerText(), /Eski Bilgisayar/);

      await nav(page, "Kayıtlar").click();
      const row = page.locator('.records-row[data-tip="kimlik_degisti"]').first();
      await row.waitFor({ timeout: 20000 });
      assert.match(await row.innerText(), /kimliği kayıtlı olandan farklı/);
      assert.deepEqual(pageFaults(errors), []);
    });
  });

  test("wrong access codes are refused in the dialog until the host locks the viewer out", async () => {
    await withSides({ host: { seed: 13, pin: "135790" } }, async ({ host, page }) => {
      await connectTo(page, host.address);
      const first = page.getByRole("dialog", { name: "Bu bilgisayara ilk kez bağlanıyorsunuz" });
      const pin = page.getByRole("dialog", { name: "Erişim kodu gerekli" });
      await until("the identity or access-code dialog", async () => (await first.count()) + (await pin.count()) > 0, 30000);
      if (await first.count()) await first.getByRole("button", { name: "Güven ve bağlan" }).click();
      await pin.waitFor({ timeout: 30000 });
      const failure = page.getByRole("alert").filter({ hasText: "Bağlantı kurulamadı" });
      let wrong = 0;
      let inDialog = 0;
      for (; wrong < 14 && (await failure.count()) === 0; wrong++) {
        await until("the access-code dialog or the failure", async () => (await pin.count()) + (await failure.count()) > 0, 30000);
        if (await failure.count()) break;
        await pin.getByLabel("Erişim kodu").fill(String(100000 + wrong));
        await pin.getByRole("button", { name: "Bağlan", exact: true }).click();
        await until(
          "an answer to a wrong code",
          async () => (await failure.count()) > 0 || (await pin.getByRole("alert").count()) > 0,
          30000,
        );
        if ((await failure.count()) === 0) inDialog++;
      }
      await failure.waitFor({ timeout: 30000 });
      assert.ok(inDialog >= 1, "a wrong code was answered inside the dialog at least once");
      assert.equal(host.lines.includes("session_started"), false);
      console.log(`locked out after ${wrong} wrong codes: ${(await failure.innerText()).replace(/\s+/g, " ")}`);
    });
  });

  test("an address where nothing answers fails without asking for trust or a code", async () => {
    const port = await freePort();
    await withSides({}, async ({ page }) => {
      await connectTo(page, `127.0.0.1:${port}`);
      const failure = page.getByRole("alert").filter({ hasText: "Bağlantı kurulamadı" });
      await failure.waitFor({ timeout: 60000 });
      assert.equal(await page.getByRole("dialog").count(), 0);
    });
  });
});
