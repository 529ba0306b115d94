import { after, before, describe, test } from "./bounded-test.mjs";
import assert from "node:assert/strict";
import { sharedBrowser, withShellPage } from "./browser.mjs";
import { Reject, startMockShell } from "./mock-shell.mjs";

const browser = sharedBrowser({ before, after });

const host = (i, over = {}) => ({
  device_id: `10000000${i}`,
  fingerprint_hex: String(i).repeat(64),
  fingerprint_display: "AAAAAAAA AAAAAAAA AAAAAAAA AAAAAAAA",
  last_addr: `192.168.1.${i}`,
  host_name: `Bilgisayar ${i}`,
  ...over,
});

describe("known hosts list", () => {
  test("connects by device number; an entry without any target cannot be started", async () => {
    const shell = await startMockShell({
      update_notes: () => null,
      known_hosts: () => [host(1), host(2, { device_id: null, last_addr: "" })],
      viewer_connect: () => {
        throw new Reject({ kind: "cancelled", message: "" });
      },
    });
    await withShellPage(browser(), shell, {}, async ({ page, context, errors }) => {
      await page.getByText("Bilgisayar 2").waitFor();
      const none = page.locator(".known-connect").nth(1);
      assert.equal(await none.isDisabled(), true);
      assert.equal(await none.getAttribute("title"), "Bu kayıt için adres bilinmiyor");
      await page.getByTitle("Bilgisayar 1 bilgisayarına bağlan").click();
      for (let i = 0; i < 50 && shell.callsOf("viewer_connect").length === 0; i++) await page.waitForTimeout(20);
      assert.deepEqual(shell.callsOf("viewer_connect")[0].args, { target: "100000001", pinCode: null, acceptFingerprint: null });
      // The refused connect is logged by the browser as a failed request; nothing else may be.
      assert.deepEqual(errors.filter((e) => !/status of 400/.test(e.message)), []);
    });
  });

  test("the search field goes at five entries and its text stops filtering", async () => {
    let rows = [1, 2, 3, 4, 5, 6].map((i) => host(i));
    const shell = await startMockShell({
      update_notes: () => null,
      known_hosts: () => rows,
      known_host_remove: ({ fingerprintHex }) => {
        rows = rows.filter((r) => r.fingerprint_hex !== fingerprintHex);
        return rows;
      },
    });
    await withShellPage(browser(), shell, {}, async ({ page, context }) => {
      const search = page.getByLabel("Kayıtlı bilgisayarlarda ara");
      await search.fill("100 000 003");
      await page.waitForFunction(() => document.querySelectorAll(".known-item").length === 1);
      await search.fill("bilgisayar");
      await page.getByRole("button", { name: "Bilgisayar 6 kaydını sil" }).click();
      await page.getByText("“Bilgisayar 6” listeden silinsin mi?").waitFor();
      await page.getByRole("button", { name: "Sil", exact: true }).click();
      await search.waitFor({ state: "detached" });
      assert.equal(await page.locator(".known-item").count(), 5);
      assert.deepEqual(shell.callsOf("known_host_remove")[0].args, { fingerprintHex: "6".repeat(64) });
    });
  });

  test("a failed removal leaves the entry and shows the message", async () => {
    const shell = await startMockShell({
      update_notes: () => null,
      known_hosts: () => [host(1)],
      known_host_remove: () => {
        throw new Reject({ kind: "settings_save", message: "Ayarlar kaydedilemedi." });
      },
    });
    await withShellPage(browser(), shell, {}, async ({ page, context }) => {
      await page.getByRole("button", { name: "Bilgisayar 1 kaydını sil" }).click();
      await page.getByRole("button", { name: "Sil", exact: true }).click();
      await page.getByText("Ayarlar kaydedilemedi.").waitFor();
      await page.getByTitle("Bilgisayar 1 bilgisayarına bağlan").waitFor();
    });
  });
});
