import { after, before, describe, test } from "./bounded-test.mjs";
import assert from "node:assert/strict";
import { sharedBrowser, withShellPage } from "./browser.mjs";
import { hostState, Reject, startMockShell } from "./mock-shell.mjs";

const browser = sharedBrowser({ before, after });

describe("application frame", () => {
  test("loads the state with eight calls at once and shows the Bağlantı page", async () => {
    const shell = await startMockShell();
    await withShellPage(browser(), shell, {}, async ({ page, context, errors }) => {
      assert.equal(await page.title(), "T-VANO");
      assert.equal(await page.locator("html").getAttribute("lang"), "tr");
      await page.getByRole("heading", { name: "Bağlantı", level: 1 }).waitFor();
      // The update notes are asked apart, once the root is shown; with eight requests in flight
      // the browser may deliver that one before the last of them.
      const names = shell.calls
        .filter((c) => c.name !== "update_notes")
        .slice(0, 8)
        .map((c) => c.name)
        .sort();
      assert.deepEqual(names, [
        "app_status",
        "device_info",
        "host_status",
        "internet_status",
        "known_hosts",
        "settings_get",
        "update_state",
        "viewer_status",
      ]);
      await page.getByText("123 456 789").waitFor();
      assert.deepEqual(errors, []);
    });
  });

  test("a failed host_status shows the load alert and Yeniden dene repeats the whole load", async () => {
    let fail = true;
    const shell = await startMockShell({
      host_status: () => {
        if (fail) throw new Reject({ kind: "internal", message: "durum yok" });
        return hostState();
      },
    });
    await withShellPage(browser(), shell, {}, async ({ page, context }) => {
      const alert = page.getByRole("alert").filter({ hasText: "Uygulama durumu okunamadı" });
      await alert.getByText("durum yok").waitFor();
      fail = false;
      const before = shell.calls.length;
      await alert.getByRole("button", { name: "Yeniden dene" }).click();
      await alert.waitFor({ state: "detached" });
      assert.equal(shell.calls.length - before, 8);
    });
  });

  test("toasts: at most four, plain text only, gone after seven seconds", async () => {
    const shell = await startMockShell();
    await withShellPage(browser(), shell, {}, async ({ page, context }) => {
      for (let i = 1; i <= 5; i++) shell.emit("ryn://host-event", { tip: "bilgi", message: `olay ${i} <b>kalın</b>` });
      shell.emit("ryn://host-event", { tip: "bilgi", message: "\u0001\u0002" });
      const toasts = page.locator(".toast");
      await page.getByText("olay 5 <b>kalın</b>").waitFor();
      assert.equal(await toasts.count(), 4);
      assert.equal(await page.getByText("olay 1").count(), 0);
      assert.equal(await page.locator(".toast b").count(), 0);
      await page.waitForTimeout(7300);
      assert.equal(await toasts.count(), 0);
    });
  });

  test("close request: Vazgeç keeps the window, Uygulamayı kapat calls app_exit", async () => {
    const shell = await startMockShell({ app_exit: () => null });
    await withShellPage(browser(), shell, {}, async ({ page, context }) => {
      shell.emit("ryn://close-requested", null);
      const dialog = page.getByRole("dialog", { name: "Uygulama kapatılsın mı?" });
      await dialog.waitFor();
      // A second close request within 5 s closes without asking: the question says so.
      await dialog.getByText("Pencereyi 5 saniye içinde yeniden kapatırsanız uygulama sormadan kapanır.").waitFor({ timeout: 5000 });
      await dialog.getByRole("button", { name: "Vazgeç" }).click();
      await dialog.waitFor({ state: "detached" });
      assert.equal(shell.callsOf("app_exit").length, 0);
      shell.emit("ryn://close-requested", null);
      await dialog.getByRole("button", { name: "Uygulamayı kapat" }).click();
      for (let i = 0; i < 50 && shell.callsOf("app_exit").length === 0; i++) await page.waitForTimeout(20);
      assert.equal(shell.callsOf("app_exit").length, 1);
    });
  });

  test("a stored theme other than the three known ones counts as sistem", async () => {
    const shell = await startMockShell();
    let context = null;
    try {
      context = await browser().newContext();
      const page = await context.newPage();
      await page.goto(shell.url);
      await page.evaluate(() => localStorage.setItem("ryn.tema", "mor"));
      await page.reload();
      await page.getByRole("heading", { level: 1 }).first().waitFor();
      assert.equal(await page.locator("html").getAttribute("data-theme"), "sistem");
      await page.evaluate(() => localStorage.setItem("ryn.tema", "koyu"));
      await page.reload();
      await page.getByRole("heading", { level: 1 }).first().waitFor();
      assert.equal(await page.locator("html").getAttribute("data-theme"), "koyu");
    } finally {
      await context?.close();
      await shell.close();
    }
  });
});
