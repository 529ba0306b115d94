import { after, before, describe, test } from "./bounded-test.mjs";
import assert from "node:assert/strict";
import { sharedBrowser, withShellPage, shotPath } from "./browser.mjs";
import { Reject, hostState, startMockShell } from "./mock-shell.mjs";
import { FP, device, settingsView } from "./settings-view.mjs";

const browser = sharedBrowser({ before, after });

// A settings service that keeps what it is sent, as the native one does.
function settingsShell(initial, over = {}) {
  let stored = initial;
  return startMockShell({
    update_notes: () => null,
    monitors: () => [
      { index: 0, device: "HDMI-1", x: 0, y: 0, width: 1920, height: 1080, primary: true },
      { index: 1, device: "DP-1", x: 1920, y: 0, width: 1280, height: 1024, primary: false },
    ],
    local_addresses: () => [{ ip: "192.168.1.20", name: "eth0" }],
    settings_get: () => stored,
    settings_set: ({ payload, newPin }) => {
      const next = { ...stored, ...payload, needs_review: false };
      if (newPin === "") next.pin_enabled = false;
      else if (typeof newPin === "string") next.pin_enabled = true;
      if (payload.allowed_devices) next.allowed_devices = payload.allowed_devices.map((d) => ({ ...device("0"), ...d }));
      stored = next;
      return { settings: next, host_restarted: false, warning: null };
    },
    ...over,
  });
}

// The page open on this section; the page and the shell are closed afterwards whatever happened.
function withSettings(shell, fn) {
  return withShellPage(browser(), shell, {}, async (opened) => {
    await opened.page.getByRole("navigation", { name: "Ana menü" }).getByRole("button", { name: "Ayarlar" }).click();
    await opened.page.getByRole("heading", { name: "Ayarlar", level: 1 }).waitFor();
    await opened.page.getByLabel("Bu bilgisayarın adı").waitFor();
    return fn(opened);
  });
}

describe("settings page", () => {
  test("sends only what changed, and the saved values come back after a reload", async () => {
    const shell = await settingsShell(settingsView());
    await withSettings(shell, async ({ page, context, errors }) => {
      await page.getByText("Tüm değişiklikler kayıtlı.").waitFor();
      await page.getByLabel("Başkasına bağlanırken görünen adım").fill("  veli  ");
      await page.getByText("Kaydedilmemiş değişiklikler var.").waitFor();
      await page.getByRole("tab", { name: "Görüntü" }).click();
      await page.getByRole("radio", { name: "Yüksek" }).click();
      await page.getByRole("radio", { name: /Ekran 2/ }).check();
      await page.getByRole("tab", { name: "Güvenlik" }).click();
      await page.getByLabel("Kod belirle").fill("12 34-56");
      await page.getByRole("button", { name: "Kaydet" }).click();
      await page.getByText("Ayarlar kaydedildi.").waitFor();
      assert.deepEqual(shell.callsOf("settings_set").map((c) => c.args), [
        { payload: { viewer_name: "veli", monitor_index: 1, quality: "high" }, newPin: "123456" },
      ]);
      await page.getByText("Tüm değişiklikler kayıtlı.").waitFor();

      await page.reload();
      await page.getByRole("navigation", { name: "Ana menü" }).getByRole("button", { name: "Ayarlar" }).click();
      assert.equal(await page.getByLabel("Başkasına bağlanırken görünen adım").inputValue(), "veli");
      await page.getByRole("tab", { name: "Güvenlik" }).click();
      await page.getByText("Şu anki durum: Açık").waitFor();
      await page.getByLabel("Yeni kod").waitFor();
      assert.deepEqual(errors, []);
    });
  });

  test("settings changed elsewhere merge into the form; a newly blocked device leaves the allowed list", async () => {
    const initial = settingsView({ allowed_devices: [device("a", "ofis"), device("b", "ev")] });
    const shell = await settingsShell(initial);
    await withSettings(shell, async ({ page, context }) => {
      await page.getByLabel("Bu bilgisayarın adı").fill("benim adım");
      shell.emit("ryn://settings-changed", {
        ...initial,
        host_name: "başka",
        viewer_name: "veli",
        blocked_devices: [device("b", "ev")],
      });
      await page.getByRole("tab", { name: "Güvenlik" }).click();
      const allowed = page.getByRole("list", { name: "İzin verilen cihazlar" });
      const blocked = page.getByRole("list", { name: "Engellenen cihazlar" });
      await blocked.getByText("ev").waitFor();
      assert.equal(await allowed.getByText("ev").count(), 0);
      await allowed.getByText("ofis").waitFor();
      await page.getByRole("tab", { name: "Genel" }).click();
      assert.equal(await page.getByLabel("Bu bilgisayarın adı").inputValue(), "benim adım");
      assert.equal(await page.getByLabel("Başkasına bağlanırken görünen adım").inputValue(), "veli");
    });
  });

  test("the empty blocked list names the button as the consent dialog shows it", async () => {
    const shell = await settingsShell(settingsView());
    await withSettings(shell, async ({ page }) => {
      await page.getByRole("tab", { name: "Güvenlik" }).click();
      const empty = page.getByText("Engellenen cihaz yok.", { exact: false });
      const named = /“([^”]+)” düğmesiyle/.exec(await empty.textContent())?.[1];
      assert.ok(named, `no button named in: ${await empty.textContent()}`);
      shell.emit("ryn://consent-request", {
        request_id: 4294967298,
        device_id: "222333444",
        fingerprint_display: "EEEEEEEE EEEEEEEE EEEEEEEE EEEEEEEE",
        fingerprint_hex: "e".repeat(64),
        addr: "192.168.1.30:50001",
        viewer_name: "Ayşe",
        known: false,
        via_relay: false,
        file_sharing: false,
        timeout_secs: 30,
      });
      const dialog = page.getByRole("alertdialog", { name: "Bağlantı isteği" });
      await dialog.waitFor();
      await dialog.getByRole("button", { name: named, exact: true }).waitFor({ timeout: 5000 });
    });
  });

  test("tabs move with the keyboard; devices are added in normalised form and refused when blocked", async () => {
    const shell = await settingsShell(settingsView({ blocked_devices: [device("b")] }));
    await withSettings(shell, async ({ page, context }) => {
      await page.getByRole("tab", { name: "Genel" }).focus();
      await page.keyboard.press("End");
      assert.equal(await page.getByRole("tab", { name: "Ağ ve internet" }).getAttribute("aria-selected"), "true");
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Ağ ve internet");
      await page.keyboard.press("ArrowRight");
      assert.equal(await page.getByRole("tab", { name: "Genel" }).getAttribute("aria-selected"), "true");

      await page.getByRole("tab", { name: "Güvenlik" }).click();
      const fp = page.getByLabel("Eklenecek cihazın parmak izi");
      await fp.fill("BB:".repeat(32));
      await page.getByRole("button", { name: "Ekle", exact: true }).click();
      await page.getByText("Bu cihaz engellenenler listesinde. Önce oradan çıkarın.").waitFor();
      await fp.fill("AA AA-".repeat(16));
      await page.getByLabel("Eklenecek cihaz için ad").fill(" ofis ");
      await page.getByRole("button", { name: "Ekle", exact: true }).click();
      await page.getByRole("list", { name: "İzin verilen cihazlar" }).getByText("ofis").waitFor();
      await page.getByRole("button", { name: "Kaydet" }).click();
      await page.getByText("Ayarlar kaydedildi.").waitFor();
      assert.deepEqual(shell.callsOf("settings_set")[0].args, {
        payload: { allowed_devices: [{ fingerprint_hex: FP("a"), label: "ofis" }] },
        newPin: null,
      });
    });
  });

  test("a refused save keeps the edits and shows the native message; leaving asks first", async () => {
    const shell = await settingsShell(settingsView(), {
      settings_set: () => {
        throw new Reject({ kind: "invalid_port", message: "Bağlantı noktası 1 ile 65535 arasında bir sayı olmalı." });
      },
    });
    await withSettings(shell, async ({ page, context }) => {
      await page.getByRole("tab", { name: "Ağ ve internet" }).click();
      const port = page.getByLabel("Bağlantı noktası");
      await port.fill("80a80");
      assert.equal(await port.inputValue(), "8080");
      await page.getByRole("button", { name: "Kaydet" }).click();
      await page.getByRole("alert").filter({ hasText: "Bağlantı noktası 1 ile 65535 arasında bir sayı olmalı." }).waitFor();
      assert.equal(await port.inputValue(), "8080");
      await page.getByRole("navigation", { name: "Ana menü" }).getByRole("button", { name: "Kayıtlar" }).click();
      const ask = page.getByRole("dialog", { name: "Değişiklikler kaydedilmedi" });
      await ask.waitFor();
      await ask.getByRole("button", { name: "Ayarlara dön" }).click();
      assert.equal(await port.inputValue(), "8080");
    });
  });
  // A build without a server of its own must not send the user to "the server that came with the
  // program"; one with its own server still offers the empty field.
  for (const [builtin, shot] of [[false, "item4-server-none.png"], [true, "item4-server-builtin.png"]]) {
    test(`the server field's hint fits a build ${builtin ? "with" : "without"} its own server`, async () => {
      const view = builtin
        ? settingsView({ rendezvous_builtin: true })
        : settingsView({ rendezvous_server: "", rendezvous_fingerprint: "", internet_configured: false, rendezvous_builtin: false });
      const shell = await settingsShell(view);
      await withSettings(shell, async ({ page, context, errors }) => {
        await page.getByRole("tab", { name: "Ağ ve internet" }).click();
        await page.getByRole("button", { name: "Bağlantı sunucusu (gelişmiş)" }).click();
        const field = page.getByLabel("Sunucu adresi");
        await field.waitFor();
        await page.getByLabel("Sunucu parmak izi").scrollIntoViewIfNeeded();
        await page.screenshot({ path: shotPath(shot) });
        const ids = (await field.getAttribute("aria-describedby")).split(" ");
        const hint = (await Promise.all(ids.map((id) => page.locator(`[id="${id}"]`).textContent()))).join(" ");
        assert.equal(hint.includes("Uygulamayla gelen sunucuyu kullanmak için boş bırakın"), builtin, hint);
        assert.equal(hint.includes("Bu sürümle gelen bir bağlantı sunucusu yok"), !builtin, hint);
        assert.equal((await page.locator(".settings-server").textContent()).includes("Uygulamayla gelen"), builtin);
        assert.deepEqual(errors, []);
      });
    });
  }

  // Sharing restarts for some changes; with someone connected the page asks before that ends
  // their session, and only a change that restarts sharing asks.
  test("a save that restarts sharing while someone is connected asks first; going back sends nothing", async () => {
    const session = {
      session_id: 5,
      device_id: "555666777",
      fingerprint_display: "CCCCCCCC CCCCCCCC CCCCCCCC CCCCCCCC",
      fingerprint_hex: FP("c"),
      addr: "127.0.0.1:50000",
      viewer_name: "ayşe",
      started_at: Date.now(),
      via_relay: false,
    };
    const shell = await settingsShell(settingsView(), { host_status: () => hostState({ running: true, addr: "0.0.0.0", port: 47624, session }) });
    await withSettings(shell, async ({ page, errors }) => {
      // A change that does not restart sharing is saved without a question.
      await page.getByLabel("Başkasına bağlanırken görünen adım").fill("veli");
      await page.getByRole("button", { name: "Kaydet" }).click();
      await page.getByText("Ayarlar kaydedildi.").waitFor();
      assert.equal(shell.callsOf("settings_set").length, 1);

      await page.getByRole("tab", { name: "Dosya paylaşımı" }).click();
      await page.getByRole("switch", { name: "Dosya paylaşımı açık" }).click();
      await page.getByRole("button", { name: "Kaydet" }).click();
      const ask = page.getByRole("alertdialog", { name: "Bağlı kişinin bağlantısı kesilecek" });
      await ask.waitFor();
      assert.match(await ask.textContent(), /ayşe \(555 666 777\) şu anda bu bilgisayara bağlı\..*bağlantısı kesilir/);
      await page.screenshot({ path: shotPath("settings-restart-question.png") });
      // Its focus starts on the safe answer.
      assert.equal(await page.evaluate(() => document.activeElement.textContent), "Geri dön");
      await page.keyboard.press("Enter");
      await ask.waitFor({ state: "detached" });
      assert.equal(shell.callsOf("settings_set").length, 1);
      assert.equal(await page.getByRole("switch", { name: "Dosya paylaşımı açık" }).getAttribute("aria-checked"), "true");
      await page.getByText("Kaydedince paylaşım yeniden başlar", { exact: false }).waitFor();

      await page.getByRole("button", { name: "Kaydet" }).click();
      await ask.getByRole("button", { name: "Kaydet ve bağlantıyı kes" }).click();
      await ask.waitFor({ state: "detached" });
      await page.getByText("Tüm değişiklikler kayıtlı.").waitFor();
      assert.deepEqual(shell.callsOf("settings_set").map((c) => c.args.payload), [{ viewer_name: "veli" }, { file_sharing: true }]);
      assert.deepEqual(errors, []);
    });
  });

  test("with no one connected, a save that restarts sharing asks nothing", async () => {
    const shell = await settingsShell(settingsView(), { host_status: () => hostState({ running: true, addr: "0.0.0.0", port: 47624 }) });
    await withSettings(shell, async ({ page, errors }) => {
      await page.getByRole("tab", { name: "Dosya paylaşımı" }).click();
      await page.getByRole("switch", { name: "Dosya paylaşımı açık" }).click();
      await page.getByRole("button", { name: "Kaydet" }).click();
      await page.getByText("Tüm değişiklikler kayıtlı.").waitFor();
      assert.equal(await page.getByRole("alertdialog").count(), 0);
      assert.deepEqual(shell.callsOf("settings_set").map((c) => c.args.payload), [{ file_sharing: true }]);
      assert.deepEqual(errors, []);
    });
  });
});
