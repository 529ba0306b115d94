// The file panel over two real programs on loopback: a host sharing a private X screen with a
// shared folder, and a viewer page connected to it by address. Listing, a download into the
// viewer's downloads folder and an upload into the host's incoming folder, with their progress.
import { after, before, describe, test } from "../bounded-test.mjs";
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { sharedBrowser, openPage } from "../browser.mjs";
import { TestShell, XScreen, exitOf, freePort, nativePrograms, realShell, until } from "./harness.mjs";

const programs = nativePrograms();
const skip = programs.skip ?? false;
const browser = sharedBrowser({ before, after }, { skip });

const digest = (buf) => createHash("sha256").update(buf).digest("hex");

describe("file panel over the real programs", { skip }, () => {
  test("lists the shared folder, downloads and uploads with progress", async () => {
    const hostHome = mkdtempSync(join(tmpdir(), "ryn-host-"));
    const viewerHome = mkdtempSync(join(tmpdir(), "ryn-viewer-"));
    const share = join(hostHome, "paylasim");
    mkdirSync(join(share, "Belgeler"), { recursive: true });
    const big = randomBytes(48 * 1024 * 1024);
    writeFileSync(join(share, "buyuk.bin"), big);
    writeFileSync(join(share, "Belgeler", "not.txt"), "merhaba");
    mkdirSync(join(viewerHome, "Downloads"));
    const upload = randomBytes(24 * 1024 * 1024);
    const uploadPath = join(viewerHome, "gidecek dosya.bin");
    writeFileSync(uploadPath, upload);
    // The host's saved settings: file sharing on, this folder shared, a port of its own.
    const port = await freePort();
    const dataDir = join(hostHome, "T-VANO");
    mkdirSync(dataDir, { recursive: true, mode: 0o700 });
    writeFileSync(join(dataDir, "ayarlar.json"), JSON.stringify({ port, file_sharing: true, share_dir: share }), { mode: 0o600 });

    const x = await XScreen.start(programs);
    const host = await TestShell.start(programs, { env: { DISPLAY: x.display }, dataHome: hostHome, name: "host" });
    const viewer = await TestShell.start(programs, { dataHome: viewerHome, name: "viewer" });
    let opened;
    let failure = null;
    try {
      await host.invoke("host_start", { port: null });

      opened = await openPage(browser(), realShell(viewer));
      const { page } = opened;
      // Every transfer status line the page shows, as it shows it.
      await page.evaluate(() => {
        window.__statuses = [];
        new MutationObserver(() => {
          for (const el of document.querySelectorAll(".transfer-status")) {
            const t = el.textContent;
            if (window.__statuses[window.__statuses.length - 1] !== t) window.__statuses.push(t);
          }
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
      });
      await page.getByPlaceholder("000 000 000").fill(`127.0.0.1:${port}`);
      await page.getByRole("button", { name: "Bağlan", exact: true }).click();
      await page.getByRole("button", { name: "Güven ve bağlan" }).click();
      const request = await until("the consent request", async () => (await host.invoke("host_status")).pending_consent);
      assert.equal(await host.invoke("consent_respond", { requestId: request.request_id, approve: true }), true);

      await page.getByRole("button", { name: "Dosya yöneticisi" }).click();
      const panel = page.getByRole("complementary", { name: "Dosya yöneticisi" });
      const list = panel.getByRole("listbox", { name: "Paylaşılan klasör içindekiler" });
      await list.waitFor();
      // Sharing made the folder that receives uploads beside what was there.
      assert.deepEqual(await list.locator("[data-name]").evaluateAll((els) => els.map((e) => e.dataset.name)), [
        "Belgeler",
        "Gelen Dosyalar",
        "buyuk.bin",
      ]);
      await list.getByRole("option", { name: "Belgeler, klasör" }).dblclick();
      await panel.getByRole("listbox", { name: "Belgeler içindekiler" }).getByRole("option", { name: /^not\.txt, dosya/ }).waitFor();
      await panel.getByRole("button", { name: "Üst klasöre çık" }).click();

      await list.getByRole("button", { name: "buyuk.bin dosyasını bu bilgisayarın İndirilenler klasörüne indir" }).click();
      await panel.getByText(/^İndirilenler klasörünüze kaydedildi · 50,3 MB$/).waitFor({ timeout: 60000 });
      const downloaded = join(viewerHome, "Downloads", "buyuk.bin");
      assert.equal(digest(readFileSync(downloaded)), digest(big));

      await panel.getByRole("button", { name: "Dosya gönder" }).click();
      const field = panel.getByLabel("Gönderilecek dosyanın tam yolu");
      await field.fill(`"${uploadPath}"`);
      await panel.getByRole("button", { name: "Gönder", exact: true }).click();
      await panel.getByText(/^Karşı bilgisayara gönderildi · 25,2 MB$/).waitFor({ timeout: 60000 });
      const received = join(share, "Gelen Dosyalar", "gidecek dosya.bin");
      await until("the uploaded file", () => existsSync(received));
      assert.equal(digest(readFileSync(received)), digest(upload));

      const statuses = await page.evaluate(() => window.__statuses);
      assert.ok(statuses.some((s) => /\/ 50,3 MB · %\d+$/.test(s)), `download progress seen: ${statuses.join(" | ")}`);
      assert.ok(statuses.some((s) => /\/ 25,2 MB · %\d+$/.test(s)), `upload progress seen: ${statuses.join(" | ")}`);
    } catch (e) {
      failure = e;
    }
    // Both programs end cleanly, whatever happened above; a failure of the steps is told first.
    await opened?.context.close();
    await viewer.close();
    await host.close();
    await x.close();
    rmSync(hostHome, { recursive: true, force: true });
    rmSync(viewerHome, { recursive: true, force: true });
    if (failure) {
      failure.message += `\n-- host log:\n${host.log.join("\n")}\n-- viewer log:\n${viewer.log.join("\n")}`;
      throw failure;
    }
    assert.deepEqual(exitOf(viewer), { code: 0, signal: null }, viewer.log.join("\n"));
    assert.deepEqual(exitOf(host), { code: 0, signal: null }, host.log.join("\n"));
  });
});
