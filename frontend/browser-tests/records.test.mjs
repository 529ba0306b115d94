import { after, before, describe, test } from "./bounded-test.mjs";
import assert from "node:assert/strict";
import { sharedBrowser, withShellPage } from "./browser.mjs";
import { Reject, startMockShell } from "./mock-shell.mjs";

const browser = sharedBrowser({ before, after });

const row = (id, over = {}) => ({
  id,
  zaman: Date.now() - 600000 + id * 1000,
  tip: "oturum_basladi",
  yon: "host",
  karsi: null,
  parmak_izi: null,
  detay: null,
  ...over,
});

// Commands every page of this file answers besides the frame's start-up reads.
const quiet = { update_notes: () => null };
const shellWith = (over) => startMockShell({ ...quiet, ...over });

// The page open on this section; the page and the shell are closed afterwards whatever happened.
function withRecords(shell, fn) {
  return withShellPage(browser(), shell, {}, async (opened) => {
    await opened.page.getByRole("navigation", { name: "Ana menü" }).getByRole("button", { name: "Kayıtlar" }).click();
    await opened.page.getByRole("heading", { name: "Kayıtlar", level: 1 }).waitFor();
    return fn(opened);
  });
}

describe("records page", () => {
  test("shows rows newest first with peer text as text, and more rows on request up to 500", async () => {
    let rows = [
      row(2, { tip: "pin_hatali", karsi: "<img src=x onerror=alert(1)>", detay: "yanlış kod" }),
      row(1, { tip: "cihaz_engellendi", parmak_izi: "ab".repeat(32) }),
    ];
    const shell = await shellWith({ audit_tail: ({ n }) => rows.slice(0, n) });
    await withRecords(shell, async ({ page, context, errors }) => {
      const items = page.locator(".records-row");
      await items.first().waitFor();
      assert.equal(await items.count(), 2);
      assert.match(await items.nth(0).innerText(), /Yanlış erişim kodu/);
      await page.getByText("<img src=x onerror=alert(1)> · yanlış kod").waitFor();
      assert.equal(await page.locator(".records-row img").count(), 0);
      assert.deepEqual(shell.callsOf("audit_tail")[0].args, { n: 100 });

      await page.getByLabel("Kayıt türü").selectOption("gelen");
      assert.equal(await items.count(), 1);
      await page.getByLabel("Kayıt türü").selectOption("uyari");
      assert.equal(await items.count(), 2);
      await page.getByLabel("Kayıt türü").selectOption("tum");
      await page.getByLabel("Kayıtlarda ara").fill("ABAB");
      assert.equal(await items.count(), 1);
      await page.getByLabel("Kayıtlarda ara").fill("");

      rows = Array.from({ length: 600 }, (_, i) => row(i + 1));
      await page.getByRole("button", { name: "Yenile" }).click();
      const more = page.getByRole("button", { name: "Daha eski kayıtları göster" });
      for (const n of [200, 300, 400, 500]) {
        await more.click();
        await page.waitForFunction((c) => document.querySelectorAll(".records-row").length === c, n);
      }
      assert.equal(await more.count(), 0);
      assert.deepEqual(errors, []);
    });
  });

  test("a failed refresh keeps the rows and shows the error until the next success", async () => {
    let fail = false;
    const shell = await shellWith({
      audit_tail: () => {
        if (fail) throw new Reject({ kind: "audit", message: "Olay kayıtları okunamadı. Uygulamayı kapatıp yeniden açmayı deneyin." });
        return [row(1)];
      },
    });
    await withRecords(shell, async ({ page, context }) => {
      await page.locator(".records-row").first().waitFor();
      fail = true;
      await page.getByRole("button", { name: "Yenile" }).click();
      const alert = page.getByRole("alert").filter({ hasText: "Kayıtlar okunamadı" });
      await alert.waitFor();
      assert.equal(await page.locator(".records-row").count(), 1);
      fail = false;
      await page.getByRole("button", { name: "Yenile" }).click();
      await alert.waitFor({ state: "detached" });
    });
  });

  test("audit banners follow the status and its events", async () => {
    const shell = await shellWith({
      audit_tail: () => [],
      app_status: () => ({ notices: [], audit_volatile: true, audit_failing: false, audit_write_failures: 0 }),
    });
    await withRecords(shell, async ({ page, context }) => {
      await page.getByText("Henüz kayıtlı olay yok.").waitFor();
      await page.getByText("Kayıt dosyası açılamadı; olaylar yalnızca uygulama kapanana kadar tutuluyor.").waitFor();
      shell.emit("ryn://audit-state", { failing: false, write_failures: 3, message: "" });
      await page.getByText("3 olay kayda yazılamadı.").waitFor();
      shell.emit("ryn://audit-state", { failing: true, write_failures: 0, message: "" });
      const alert = page.getByRole("alert").filter({ hasText: "Olay kayıtları şu anda yazılamıyor" });
      await alert.waitFor();
      assert.doesNotMatch(await alert.innerText(), /şimdiye kadar/);
    });
  });
});
