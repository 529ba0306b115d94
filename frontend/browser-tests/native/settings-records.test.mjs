// The settings and records pages over the real program: a save reaches the settings file, comes
// back after a reload and after a restart of the program, and leaves its audit row on the
// records page.
import { after, before, describe, test } from "../bounded-test.mjs";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { sharedBrowser, openPage } from "../browser.mjs";
import { TestShell, exitOf, nativePrograms, nav, realShell } from "./harness.mjs";

const programs = nativePrograms({ x: false });
const skip = programs.skip ?? false;
const browser = sharedBrowser({ before, after }, { skip });

describe("settings and records over the real program", { skip }, () => {
  test("settings saved, reloaded, kept across a restart, and recorded", async () => {
    let shell = await TestShell.start(programs, { name: "settings shell" });
    const dataHome = shell.dataHome;
    let opened;
    let failure = null;
    try {
      opened = await openPage(browser(), realShell(shell));
      let { page } = opened;
      await nav(page, "Ayarlar").click();
      const viewerName = page.getByLabel("Başkasına bağlanırken görünen adım");
      await viewerName.waitFor();
      await viewerName.fill("Deneme Görünen Ad");
      await page.getByRole("tab", { name: "Görüntü" }).click();
      await page.getByRole("radio", { name: "Düşük" }).click();
      await page.getByRole("tab", { name: "Güvenlik" }).click();
      await page.getByLabel("Kod belirle").fill("482915");
      await page.getByRole("button", { name: "Kaydet" }).click();
      await page.getByText("Ayarlar kaydedildi.").waitFor();
      await page.getByText("Tüm değişiklikler kayıtlı.").waitFor();
      await page.getByText("Şu anki durum: Açık").waitFor();

      await page.reload();
      await nav(page, "Ayarlar").click();
      assert.equal(await viewerName.inputValue(), "Deneme Görünen Ad");
      await opened.context.close();

      await shell.close({ keepData: true });
      assert.deepEqual(exitOf(shell), { code: 0, signal: null }, shell.log.join("\n"));
      shell = await TestShell.start(programs, { dataHome, name: "settings shell again" });
      opened = await openPage(browser(), realShell(shell));
      page = opened.page;
      await nav(page, "Ayarlar").click();
      const again = page.getByLabel("Başkasına bağlanırken görünen adım");
      await again.waitFor();
      assert.equal(await again.inputValue(), "Deneme Görünen Ad");
      await page.getByRole("tab", { name: "Görüntü" }).click();
      assert.equal(await page.getByRole("radio", { name: "Düşük" }).getAttribute("aria-checked"), "true");

      await nav(page, "Kayıtlar").click();
      const row = page.locator('.records-row[data-tip="ayarlar_degisti"]').first();
      await row.waitFor();
      assert.match(await row.innerText(), /Ayarlar değişti/);
      assert.match(await row.innerText(), /erişim kodu belirlendi/);
      // Commands refused by the program show as failed requests; nothing else may go wrong in the page.
      assert.deepEqual(opened.errors.filter((e) => !/Failed to load resource/.test(e.message)), []);
    } catch (e) {
      failure = e;
    }
    await opened?.context.close();
    await shell.close();
    rmSync(dataHome, { recursive: true, force: true });
    if (failure) throw failure;
    assert.deepEqual(exitOf(shell), { code: 0, signal: null }, shell.log.join("\n"));
  });
});
