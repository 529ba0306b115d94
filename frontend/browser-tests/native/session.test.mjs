// Two real native sides over loopback, each driven only through its page: the host shares a private
// X screen showing a known picture; the viewer connects, trusts the host, is approved, sees that
// picture on its canvas and types and clicks into the host's X server.
import { after, before, describe, test } from "../bounded-test.mjs";
import assert from "node:assert/strict";
import { launch, openPage } from "../browser.mjs";
import {
  TestShell,
  XScreen,
  awaitCanvasPicture,
  exitOf,
  freePort,
  nativePrograms,
  pictureAim,
  realShell,
  recordInputSent,
  sendWhole,
  until,
} from "./harness.mjs";

const programs = nativePrograms();
const skip = programs.skip ?? false;

// Requests the program refuses show in the console as failed loads; nothing else may go wrong.
const pageFaults = (errors) => errors.filter((e) => !/Failed to load resource/.test(e.message));

const openShellPage = (browser, shell) => openPage(browser, realShell(shell));

describe("two native sides", { skip }, () => {
  let browser;
  let screen;
  let host;
  let viewer;
  let port;
  const cleanup = [];
  // A failing step is told with both programs' output.
  const withLogs = async (body) => {
    try {
      await body();
    } catch (e) {
      e.message += `\n-- host log:\n${host?.log.join("\n")}\n-- viewer log:\n${viewer?.log.join("\n")}`;
      throw e;
    }
  };

  before(async () => {
    browser = await launch();
    screen = await XScreen.start(programs, { width: 1280, height: 800 });
    port = await freePort();
    host = await TestShell.start(programs, { env: { DISPLAY: screen.display }, name: "host" });
    viewer = await TestShell.start(programs, { name: "viewer" });
    // The share switch starts sharing on the saved port: save a free one first.
    await host.invoke("settings_set", { payload: { port }, newPin: null });
  });

  after(async () => {
    for (const c of cleanup.reverse()) await c().catch(() => {});
    await viewer?.close();
    await host?.close();
    await screen?.close();
    await browser?.close();
  });

  test("share → consent → the host's screen on the canvas → mouse and keys reach the host's X server", () => withLogs(async () => {
    const h = await openShellPage(browser, host);
    const v = await openShellPage(browser, viewer);
    cleanup.push(() => h.context.close(), () => v.context.close());

    // Host: switch sharing on from its page.
    await h.page.getByRole("switch", { name: "Ekran paylaşımı" }).click();
    await h.page.locator(".host-card .badge").getByText("Açık", { exact: true }).waitFor({ timeout: 20000 });

    // Viewer: connect by address and trust the host on first sight.
    await v.page.getByLabel("Karşı tarafın numarası ya da adresi").fill(`127.0.0.1:${port}`);
    await v.page.getByRole("button", { name: "Bağlan", exact: true }).click();
    const trust = v.page.getByRole("dialog", { name: "Bu bilgisayara ilk kez bağlanıyorsunuz" });
    await trust.waitFor({ timeout: 20000 });
    await trust.getByRole("button", { name: "Güven ve bağlan" }).click();

    // Host: the consent dialog arms after 1.5 s; then a real click approves.
    const consent = h.page.getByRole("alertdialog", { name: "Bağlantı isteği" });
    await consent.waitFor({ timeout: 20000 });
    const approve = consent.getByRole("button", { name: "Onayla", exact: true });
    await until("armed approve", async () => approve.isEnabled(), 20000);
    await approve.click();
    await h.page.getByRole("region", { name: "Uzaktan kullanım uyarısı" }).waitFor({ timeout: 20000 });

    // Viewer: the canvas shows the host's picture.
    const canvas = v.page.locator('canvas.remote-canvas[data-phase="akiyor"]');
    await canvas.waitFor({ timeout: 30000 });
    const measured = await awaitCanvasPicture(v.page, screen);
    console.log(`canvas PSNR ${measured.toFixed(1)} dB`);

    // Viewer: the first click only focuses; the second reaches the host, then a key.
    const at = await pictureAim(canvas, screen);
    await v.page.evaluate(() => document.activeElement?.blur());
    await v.page.mouse.click(...at(0.25, 0.5));
    // A click within 150 ms of the view taking the focus still counts as the focusing click: the
    // second one comes well after that.
    await until("the view's focus", () => v.page.evaluate(() => document.activeElement?.matches("canvas.remote-canvas")));
    await v.page.waitForTimeout(400);
    const sent = recordInputSent(v.page);
    await sendWhole(sent, "the second click and a key", async () => {
      await v.page.mouse.click(...at(0.25, 0.5));
      await v.page.keyboard.press("KeyA");
    }, 2);
    const press = await until("button press on the host", () => screen.events.find((e) => e.startsWith("press 1 ")), 30000);
    const [, , px, py] = press.split(" ").map(Number);
    assert.ok(Math.abs(px - screen.width * 0.25) <= 4 && Math.abs(py - screen.height * 0.5) <= 4, press);
    await until("button release on the host", () => screen.events.find((e) => e.startsWith("release 1 ")), 30000);
    // Input reaches the host in order and the focusing click sent no press: once the last click's
    // release is there, the host has had exactly the presses the page sent.
    const buttonPresses = sent.flatMap((b) => b.events).filter((e) => e.MouseButton?.down === true).length;
    await until("every click's release on the host", () => screen.events.filter((e) => e.startsWith("release 1 ")).length >= buttonPresses, 30000);
    assert.equal(screen.events.filter((e) => e.startsWith("press")).length, buttonPresses, screen.events.join("\n"));
    // Key code of "a" on Xvfb's default map is 38 (keysym 97).
    await until("key a on the host", () => screen.events.find((e) => /^key \d+ 97$/.test(e)), 30000);
    await until("key a released on the host", () => screen.events.find((e) => /^keyup \d+ 97$/.test(e)), 30000);

    // Viewer ends the session; the host's banner goes away.
    await v.page.getByRole("button", { name: "Bağlantıyı Kes" }).click();
    await v.page.getByRole("heading", { name: "Bağlantı", level: 1 }).waitFor({ timeout: 20000 });
    await h.page.getByRole("region", { name: "Uzaktan kullanım uyarısı" }).waitFor({ state: "detached", timeout: 20000 });
    assert.deepEqual(pageFaults(h.errors), []);
    assert.deepEqual(pageFaults(v.errors), []);
    await h.context.close();
    await v.context.close();
  }));

  test("wrong access code, lock-out, and a host whose identity changed", () => withLogs(async () => {
    // The host now asks for an access code; sharing is on from the first test's start.
    await host.invoke("settings_set", { payload: { port }, newPin: "135790" });
    if (!(await host.invoke("host_status")).running) await host.invoke("host_start", { port: null });
    const v = await openShellPage(browser, viewer);
    cleanup.push(() => v.context.close());
    const field = v.page.getByLabel("Karşı tarafın numarası ya da adresi");
    await field.fill(`127.0.0.1:${port}`);
    await v.page.getByRole("button", { name: "Bağlan", exact: true }).click();
    const pin = v.page.getByRole("dialog", { name: "Erişim kodu gerekli" });
    await pin.waitFor({ timeout: 20000 });
    const failure = v.page.getByRole("alert").filter({ hasText: "Bağlantı kurulamadı" });
    let wrong = 0;
    for (; wrong < 12; wrong++) {
      if (await failure.count()) break;
      await pin.waitFor({ timeout: 20000 }).catch(() => {});
      if (!(await pin.count())) continue;
      await pin.getByLabel("Erişim kodu").fill(String(100000 + wrong));
      await pin.getByRole("button", { name: "Bağlan", exact: true }).click();
      await until("answer to a wrong code", async () => (await failure.count()) > 0 || (await pin.locator(".alert").count()) > 0, 30000);
      if (await failure.count()) break;
      await pin.getByRole("alert").waitFor();
    }
    // The host locks the viewer out after repeated wrong codes: the connect panel shows why.
    await failure.waitFor({ timeout: 20000 });
    assert.ok(wrong >= 1, "at least one wrong code was answered in the dialog");
    console.log(`locked out after ${wrong} wrong codes: ${await failure.textContent()}`);
    await v.context.close();

    // A new installation answers on the same address: the changed-identity dialog.
    await host.close();
    assert.deepEqual(exitOf(host), { code: 0, signal: null }, host.log.join("\n"));
    host = await TestShell.start(programs, { env: { DISPLAY: screen.display }, name: "host 2" });
    await host.invoke("settings_set", { payload: { port }, newPin: null });
    await host.invoke("host_start", { port: null });
    const v2 = await openShellPage(browser, viewer);
    cleanup.push(() => v2.context.close());
    await v2.page.getByLabel("Karşı tarafın numarası ya da adresi").fill(`127.0.0.1:${port}`);
    await v2.page.getByRole("button", { name: "Bağlan", exact: true }).click();
    const changed = v2.page.getByRole("dialog", { name: "Dikkat: bu bilgisayarın kimliği değişmiş" });
    await changed.waitFor({ timeout: 20000 });
    assert.ok(await changed.getByRole("button", { name: "Yine de bağlan" }).isDisabled());
    await changed.getByRole("button", { name: "Bağlanma" }).click();
    await changed.waitFor({ state: "detached" });
    await v2.context.close();
  }));

  test("both programs end cleanly", async () => {
    await viewer.close();
    await host.close();
    assert.deepEqual(exitOf(viewer), { code: 0, signal: null }, viewer.log.join("\n"));
    assert.deepEqual(exitOf(host), { code: 0, signal: null }, host.log.join("\n"));
  });
});
