import { after, before, describe, test } from "./bounded-test.mjs";
import assert from "node:assert/strict";
import { sharedBrowser, withShellPage } from "./browser.mjs";
import { Reject, startMockShell, startViewerShell, viewerSession } from "./mock-shell.mjs";

const browser = sharedBrowser({ before, after });

const updateState = (over = {}) => ({
  status: "bosta",
  current_version: "1.4.0",
  latest_version: null,
  available_version: null,
  progress_percent: null,
  error: null,
  checked_at: null,
  notes: null,
  session_active: false,
  sharing: false,
  ...over,
});

describe("update screens", () => {
  test("the banner of a ready version, hidden for that version only, across reloads", async () => {
    let state = updateState({ status: "hazir", available_version: "1.5.0", latest_version: "1.5.0" });
    const shell = await startMockShell({ update_state: () => state });
    await withShellPage(browser(), shell, {}, async ({ page, context, errors }) => {
      const banner = page.locator(".update-banner");
      await banner.getByText("T-VANO 1.5.0 hazır.").waitFor();
      await page.getByText("T-VANO 1.5.0 indirildi. Kurmak için üstteki “Şimdi güncelle” düğmesine basın.").waitFor();
      await banner.getByRole("button", { name: "Bu sürüm için şeridi gizle" }).click();
      await banner.waitFor({ state: "detached" });
      await page.reload();
      await page.getByRole("heading", { name: "Bağlantı", level: 1 }).waitFor();
      await page.waitForTimeout(300);
      assert.equal(await banner.count(), 0);
      state = updateState({ status: "hazir", available_version: "1.5.1" });
      shell.emit("ryn://update-state", state);
      await banner.getByText("T-VANO 1.5.1 hazır.").waitFor();
      assert.deepEqual(errors, []);
    });
  });

  test("an installer that never starts moves the dialog to the failure about five seconds later", async () => {
    const state = updateState({ status: "hazir", available_version: "1.5.0", notes: "ilk; - ikinci.\r\n• üçüncü", sharing: true });
    const shell = await startMockShell({ update_state: () => state, update_install: () => null });
    await withShellPage(browser(), shell, {}, async ({ page, context }) => {
      await page.locator(".update-banner").getByRole("button", { name: "Şimdi güncelle" }).click();
      const dialog = page.getByRole("dialog", { name: "T-VANO 1.5.0 kurulmaya hazır" });
      await dialog.waitFor();
      assert.deepEqual(await dialog.locator(".update-notes li").allInnerTexts(), ["İlk", "İkinci", "Üçüncü"]);
      await dialog.getByText("Kurarken T-VANO kapanır ve kurulum bitince kendiliğinden yeniden açılır; paylaşımınız da yeniden açılır.").waitFor();
      await dialog.getByRole("button", { name: "Şimdi kur" }).click();
      await page.getByRole("dialog", { name: "Güncelleme kuruluyor" }).waitFor();
      assert.deepEqual(shell.callsOf("update_install").map((c) => c.args), [{ force: false }]);
      const failed = page.getByRole("dialog", { name: "T-VANO 1.5.0 kurulmaya hazır" });
      await failed.getByText("Kurulum başlamadı. T-VANO açık kaldı; paylaşımınız ve bağlantılarınız olduğu gibi duruyor. Yeniden deneyebilirsiniz.").waitFor({ timeout: 8000 });
      await failed.getByRole("button", { name: "Yeniden dene" }).waitFor();
    });
  });

  test("a declined approval and a busy session are told apart", async () => {
    let kind = "update_elevation_declined";
    const shell = await startMockShell({
      update_state: () => updateState({ status: "hazir", available_version: "1.5.0" }),
      update_install: () => {
        throw new Reject({ kind, message: kind === "update_session_active" ? "Açık bir bağlantı var." : "" });
      },
    });
    await withShellPage(browser(), shell, {}, async ({ page, context }) => {
      await page.locator(".update-banner").getByRole("button", { name: "Şimdi güncelle" }).click();
      const dialog = page.getByRole("dialog", { name: "T-VANO 1.5.0 kurulmaya hazır" });
      await dialog.getByRole("button", { name: "Şimdi kur" }).click();
      await dialog.getByText("Yönetici izni verilmedi").waitFor();
      kind = "update_session_active";
      await dialog.getByRole("button", { name: "Yeniden dene" }).click();
      await dialog.getByText("Şu anda açık bir uzak bağlantı var").waitFor();
      await dialog.getByText(/^Açık bir bağlantı var\. Bağlantı bitince güncellemeyi seçerseniz/).waitFor();
      await dialog.getByRole("button", { name: "Bağlantıyı kes ve güncelle" }).click();
      assert.deepEqual(shell.callsOf("update_install").map((c) => c.args.force), [false, false, true]);
    });
  });

  test("the settings section checks by hand and follows the download", async () => {
    const shell = await startMockShell({
      update_state: () => updateState({ checked_at: "2026-12-14T09:30:00Z" }),
      settings_get: () => ({ port: 47624, host_name: "masa", viewer_name: "ali", quality: "balanced", allowed_devices: [], blocked_devices: [] }),
      monitors: () => [],
      local_addresses: () => [],
      update_check: () => ({ current_version: "1.4.0", latest_version: "1.4.0", update_available: false, ready: false, notes: null, checked_at: "x", error: null, in_progress: false }),
    });
    await withShellPage(browser(), shell, {}, async ({ page, context }) => {
      await page.getByRole("navigation", { name: "Ana menü" }).getByRole("button", { name: "Ayarlar" }).click();
      await page.getByRole("heading", { name: "Güncellemeler" }).waitFor();
      await page.getByText("T-VANO güncel.").waitFor();
      await page.getByRole("button", { name: "Şimdi denetle" }).click();
      await page.getByText("T-VANO güncel (son sürüm 1.4.0).").waitFor();
      assert.deepEqual(shell.callsOf("update_check").map((c) => c.args), [{ download: true }]);
      shell.emit("ryn://update-state", updateState({ status: "indiriliyor", available_version: "1.5.0", progress_percent: 42.6 }));
      await page.getByText("Sürüm 1.5.0 indiriliyor (%43)…").waitFor();
      const bar = page.getByRole("progressbar", { name: "İndirme" });
      assert.equal(await bar.getAttribute("aria-valuenow"), "43");
      assert.equal(await page.getByRole("button", { name: "İndiriliyor…" }).isDisabled(), true);
    });
  });

  test("a build without a publisher's key says updates are not set up, with the automatic check's time and result", async () => {
    const notSetUp = "Bu derlemede güncellemeler ayarlanmamış (yayıncının imza anahtarı eklenmemiş); yeni sürüm denetlenmedi.";
    let state = updateState({ configured: false });
    const shell = await startMockShell({
      update_state: () => state,
      settings_get: () => ({ port: 47624, host_name: "masa", viewer_name: "ali", quality: "balanced", allowed_devices: [], blocked_devices: [] }),
      monitors: () => [],
      local_addresses: () => [],
    });
    await withShellPage(browser(), shell, {}, async ({ page, errors }) => {
      await page.getByRole("navigation", { name: "Ana menü" }).getByRole("button", { name: "Ayarlar" }).click();
      const section = page.locator(".updates-section");
      await section.getByRole("heading", { name: "Güncellemeler" }).waitFor();
      await section.getByText("Bu derlemede güncellemeler ayarlanmamış: T-VANO yeni sürümleri kendisi bulup indiremez.", { exact: false }).waitFor();
      assert.equal(await section.getByText("kendisi denetler ve indirir", { exact: false }).count(), 0);
      // Nothing offers a check that cannot be trusted, and nothing says "not checked yet" of a build that never will.
      assert.equal(await section.getByRole("button").count(), 0);
      assert.equal(await section.getByText("Henüz denetlenmedi", { exact: false }).count(), 0);
      // The automatic check ran: its time and its result, in words that tell nothing went wrong.
      state = updateState({ configured: false, checked_at: "2026-12-14T09:30:00Z", error: notSetUp });
      shell.emit("ryn://update-state", state);
      await section.getByText(notSetUp).waitFor();
      assert.notEqual(await section.locator(".updates-rows dd").nth(1).textContent(), "—");
      assert.equal(await section.locator(".updates-line-warn").count(), 0);
      assert.deepEqual(errors, []);
    });
  });

  test("with a viewer session open the installation waits for its end, then the dialog comes back", async () => {
    const session = viewerSession({ session_id: 12884901889 });
    const shell = await startViewerShell(session, {
      update_state: () => updateState({ status: "hazir", available_version: "1.5.0" }),
    });
    await withShellPage(browser(), shell, {}, async ({ page, context }) => {
      const banner = page.locator(".update-banner");
      await banner.getByText("Açık bağlantınız kesilmesin diye bağlantı bitince kurabilirsiniz.").waitFor();
      await banner.getByRole("button", { name: "Yenilikleri gör" }).click();
      const dialog = page.getByRole("dialog", { name: "T-VANO 1.5.0 kurulmaya hazır" });
      await dialog.getByText("Şu anda açık bir uzak bağlantı var").waitFor();
      await dialog.getByRole("button", { name: "Bağlantı bitince güncelle" }).click();
      await dialog.waitFor({ state: "detached" });
      await page.getByText("Uzak bağlantı bitince güncelleme penceresi yeniden açılacak.").waitFor();
      shell.emit("ryn://viewer-state", { state: "closed", session_id: session.session_id, reason: "" });
      await dialog.getByText("Uzak bağlantı bitti. Güncellemeyi şimdi kurabilirsiniz.").waitFor();
      await dialog.getByRole("button", { name: "Şimdi kur" }).waitFor();
    });
  });
});
