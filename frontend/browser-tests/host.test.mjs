// The host card, the consent dialog and the host-session banner against a scripted native side.
import { after, before, describe, test } from "./bounded-test.mjs";
import assert from "node:assert/strict";
import { sharedBrowser, withShellPage } from "./browser.mjs";
import { hostState, Reject, startMockShell } from "./mock-shell.mjs";

const request = (over = {}) => ({
  request_id: 4294967298,
  device_id: "222333444",
  fingerprint_display: "EEEEEEEE EEEEEEEE EEEEEEEE EEEEEEEE",
  fingerprint_hex: "e".repeat(64),
  addr: "192.168.1.30:50001",
  viewer_name: "Ayşe <script>x</script>",
  known: false,
  via_relay: false,
  file_sharing: true,
  timeout_secs: 30,
  ...over,
});

const browser = sharedBrowser({ before, after });

async function withPage(overrides, fn) {
  const shell = await startMockShell(overrides);
  await withShellPage(browser(), shell, {}, async ({ page, context }) => {
    await fn(page, shell);
  });
}

describe("host side", () => {
  test("the share switch starts sharing; a settings_review failure offers the settings", async () => {
    let fail = true;
    await withPage(
      {
        host_start: (args) => {
          assert.deepEqual(args, { port: null });
          if (fail) throw new Reject({ kind: "settings_review", message: "Ayarları gözden geçirin." });
          return hostState({ running: true, port: 50000, addresses: [1, 2, 3, 4, 5, 6].map((i) => ({ ip: `10.0.0.${i}`, name: `ağ ${i}` })) });
        },
      },
      async (page) => {
        const sw = page.getByRole("switch", { name: "Ekran paylaşımı" });
        await sw.click();
        const alert = page.getByRole("alert").filter({ hasText: "Paylaşım açılamadı" });
        await alert.getByText("Ayarları gözden geçirin.").waitFor();
        await alert.getByRole("button", { name: "Ayarları aç" }).waitFor();
        fail = false;
        await sw.click();
        await alert.waitFor({ state: "detached" });
        await page.getByText("Açık", { exact: true }).first().waitFor();
        await page.getByText("10.0.0.1:50000", { exact: true }).waitFor();
        assert.equal(await page.getByText("10.0.0.5:50000").count(), 0);
        await page.getByText("ve 2 adres daha").waitFor();
      },
    );
  });

  test("consent: approve needs the armed click; the number path approves; Escape refuses", async () => {
    const answers = [];
    await withPage(
      {
        consent_respond: (a) => {
          answers.push(a);
          return true;
        },
      },
      async (page, shell) => {
        shell.emit("ryn://consent-request", request());
        const dialog = page.getByRole("alertdialog", { name: "Bağlantı isteği" });
        await dialog.waitFor();
        await dialog.getByText("Ayşe <script>x</script>").waitFor();
        assert.equal(await page.evaluate(() => document.activeElement.textContent), "Reddet");
        await dialog.getByText("İlk kez bağlanıyor").waitFor();
        const approve = dialog.getByRole("button", { name: "Onayla", exact: true });
        assert.ok(await approve.isDisabled());
        await page.waitForTimeout(1600);
        // Keyboard activation does nothing.
        await approve.focus();
        await page.keyboard.press("Enter");
        await page.keyboard.press("Space");
        await page.waitForTimeout(200);
        assert.equal(answers.length, 0);
        await approve.click();
        await dialog.waitFor({ state: "detached" });
        assert.deepEqual(answers, [{ requestId: 4294967298, approve: true }]);

        shell.emit("ryn://consent-request", request({ request_id: 4294967299 }));
        await dialog.waitFor();
        await page.waitForTimeout(1600);
        await dialog.getByRole("button", { name: "Fare kullanmadan onayla" }).click();
        const number = await dialog.locator(".consent-keyboard strong").textContent();
        const field = dialog.getByLabel("Onay sayısı");
        await field.fill("0000".replace("0000", number === "0000" ? "1111" : "0000"));
        await field.press("Enter");
        await dialog.getByText("Sayı tutmadı. Yeni sayıyı yazıp Enter’a basın.").waitFor();
        const second = await dialog.locator(".consent-keyboard strong").textContent();
        await field.fill(second.split("").join(" "));
        await field.press("Enter");
        await dialog.waitFor({ state: "detached" });
        assert.deepEqual(answers[1], { requestId: 4294967299, approve: true });

        shell.emit("ryn://consent-request", request({ request_id: 4294967300 }));
        await dialog.waitFor();
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });
        assert.deepEqual(answers[2], { requestId: 4294967300, approve: false });
      },
    );
  });

  test("consent closed by the host with timeout closes the dialog with its toast; a running false state drops it", async () => {
    await withPage({}, async (page, shell) => {
      const dialog = page.getByRole("alertdialog", { name: "Bağlantı isteği" });
      shell.emit("ryn://consent-request", request());
      await dialog.waitFor();
      shell.emit("ryn://consent-closed", { request_id: 4294967298, outcome: "timeout" });
      await dialog.waitFor({ state: "detached" });
      await page.getByText("Bağlantı isteği yanıtsız kaldığı için reddedildi.").waitFor();
      shell.emit("ryn://host-state", hostState({ running: true, pending_consent: request({ request_id: 5 }) }));
      await dialog.waitFor();
      shell.emit("ryn://host-state", hostState({ running: false }));
      await dialog.waitFor({ state: "detached" });
    });
  });

  // A long text beside the status dot wraps; the dot keeps its size instead of being squeezed
  // to a sliver by the text.
  test("the status dot beside a long internet failure keeps its round size", async () => {
    const message =
      "Bu bilgisayara şu anda internetten ulaşılamıyor. Molvenia bağlantı sunucusuna ulaşılamadı. İnternet bağlantınızı ve güvenlik duvarınızı kontrol edin; kendiliğinden yeniden denenecek.";
    await withPage(
      {
        host_status: () => hostState({ running: true, addr: "0.0.0.0", port: 47624 }),
        internet_status: () => ({ state: "offline", reason: "rv_unreachable", message, public_addr: null, available: true }),
      },
      async (page) => {
        const status = page.locator(".host-status");
        await status.getByText(/^İnternet bağlantısı kurulamadı\. /).waitFor();
        const box = await status.locator(".status-dot").boundingBox();
        assert.ok(box, "the dot is shown");
        assert.equal(Math.round(box.width), 9);
        assert.equal(Math.round(box.height), 9);
      },
    );
  });

  test("the banner shows who uses this computer and ends the session", async () => {
    const disconnects = [];
    await withPage(
      {
        host_disconnect_session: (a) => {
          disconnects.push(a);
          throw new Reject({ kind: "internal", message: "kesilemedi" });
        },
      },
      async (page, shell) => {
        shell.emit(
          "ryn://host-state",
          hostState({
            running: true,
            file_sharing: true,
            session: {
              session_id: 99,
              device_id: "222333444",
              fingerprint_display: "EEEEEEEE",
              fingerprint_hex: "e".repeat(64),
              addr: "192.168.1.30:50001",
              viewer_name: null,
              started_at: Date.now() - 3725_000,
              via_relay: false,
            },
          }),
        );
        const banner = page.getByRole("region", { name: "Uzaktan kullanım uyarısı" });
        await banner.getByText("222 333 444 bu bilgisayarı kullanıyor").waitFor();
        await banner.getByText(/192\.168\.1\.30:50001 adresinden · dosya paylaşımı açık · başlangıç \d\d:\d\d, süre 1 sa 02 dk/).waitFor();
        await banner.getByRole("button", { name: "Bağlantıyı kes" }).click();
        await banner.getByText("kesilemedi").waitFor();
        assert.deepEqual(disconnects, [{ sessionId: 99 }]);
      },
    );
  });
});
