// The connect panel and its dialogs against a scripted native side.
import { after, before, describe, test } from "./bounded-test.mjs";
import assert from "node:assert/strict";
import { sharedBrowser, withShellPage } from "./browser.mjs";
import { Reject, startMockShell } from "./mock-shell.mjs";

const FP = "c".repeat(64);
const identity = {
  deviceId: "555666777",
  fingerprint: FP,
  fingerprintDisplay: "CCCCCCCC CCCCCCCC CCCCCCCC CCCCCCCC",
  addr: "127.0.0.1:47624",
  viaInternet: false,
};
const session = {
  session_id: 7,
  host_name: "uzak",
  host_device_id: "555666777",
  host_fingerprint_display: identity.fingerprintDisplay,
  host_fingerprint_hex: FP,
  addr: "127.0.0.1:47624",
  route: "direct",
  via_internet: false,
  remote_cursor: false,
  video: null,
};

const browser = sharedBrowser({ before, after });

async function withPage(overrides, fn) {
  const shell = await startMockShell({ viewer_poll_video: () => new Uint8Array(0), viewer_request_keyframe: () => null, ...overrides });
  await withShellPage(browser(), shell, {}, async ({ page, context, errors }) => {
    await fn(page, shell, errors);
  });
}

const waitFor = async (page, cond) => {
  for (let i = 0; i < 100 && !cond(); i++) await page.waitForTimeout(20);
};

describe("connect flow", () => {
  test("first connection: identity dialog, then the access code, then the session", async () => {
    const answers = [];
    await withPage(
      {
        viewer_connect: (args) => {
          answers.push(args);
          if (!args.acceptFingerprint) throw new Reject({ kind: "unknown_host", message: "Bilinmeyen bilgisayar", ...identity });
          if (!args.pinCode) throw new Reject({ kind: "pin_required", message: "Erişim kodu gerekli." });
          if (args.pinCode !== "123456") throw new Reject({ kind: "pin_failed", message: "Kod yanlış." });
          return session;
        },
      },
      async (page) => {
        const field = page.getByLabel("Karşı tarafın numarası ya da adresi");
        await field.fill("127.0.0.1");
        await page.getByText("Adres", { exact: true }).waitFor();
        await field.press("Enter");
        const dialog = page.getByRole("dialog", { name: "Bu bilgisayara ilk kez bağlanıyorsunuz" });
        await dialog.waitFor();
        assert.equal(await dialog.getByText("555 666 777").count(), 1);
        assert.equal(await page.evaluate(() => document.activeElement.textContent), "Vazgeç");
        await dialog.getByRole("button", { name: "Güven ve bağlan" }).click();
        const pin = page.getByRole("dialog", { name: "Erişim kodu gerekli" });
        await pin.waitFor();
        const code = pin.getByLabel("Erişim kodu");
        await code.fill("12-34 5a");
        assert.equal(await code.inputValue(), "12345a");
        assert.ok(await pin.getByRole("button", { name: "Bağlan", exact: true }).isDisabled());
        await code.fill("654321");
        await code.press("Enter");
        await pin.getByText("Kod yanlış.").waitFor();
        assert.equal(await code.inputValue(), "");
        await code.fill("123456");
        await pin.getByRole("button", { name: "Bağlan", exact: true }).click();
        await page.getByRole("group", { name: "Uzak oturum araçları" }).waitFor();
        assert.deepEqual(answers.map((a) => [a.target, a.pinCode, a.acceptFingerprint]), [
          ["127.0.0.1", null, null],
          ["127.0.0.1", null, FP],
          ["127.0.0.1", "654321", FP],
          ["127.0.0.1", "123456", FP],
        ]);
      },
    );
  });

  test("wrong codes: the lock-out closes the code dialog; each wait counts down and goes when it ends", async () => {
    let wrong = 0;
    await withPage(
      {
        viewer_connect: (args) => {
          if (!args.pinCode) throw new Reject({ kind: "pin_required", message: "Erişim kodu gerekli." });
          wrong++;
          if (wrong < 3) throw new Reject({ kind: "pin_failed", message: "Erişim kodu (PIN) yanlış." });
          if (wrong === 3) throw new Reject({ kind: "pin_failed", message: "Erişim kodu (PIN) yanlış. Çok fazla yanlış deneme yapıldı; 3 saniye sonra tekrar deneyin." });
          throw new Reject({ kind: "pin_locked", message: "Çok fazla yanlış erişim kodu denendi. 2 saniye sonra tekrar deneyin." });
        },
      },
      async (page, shell) => {
        const field = page.getByLabel("Karşı tarafın numarası ya da adresi");
        await field.fill("127.0.0.1");
        await field.press("Enter");
        const pin = page.getByRole("dialog", { name: "Erişim kodu gerekli" });
        const code = pin.getByLabel("Erişim kodu");
        for (let i = 1; i <= 2; i++) {
          await code.fill("65432" + i);
          await code.press("Enter");
          await pin.getByText("Erişim kodu (PIN) yanlış.", { exact: true }).waitFor();
        }
        // Every wording the failure's message takes, in order, however busy the machine is.
        await page.evaluate(() => {
          window.__rynWaits = [];
          new MutationObserver(() => {
            const text = [...document.querySelectorAll("[role=alert]")].map((a) => a.textContent).find((t) => t.includes("Bağlantı kurulamadı"));
            const wait = text ? /(\d+) saniye sonra/.exec(text)?.[1] : null;
            if (wait && window.__rynWaits.at(-1) !== wait) window.__rynWaits.push(wait);
          }).observe(document.body, { subtree: true, childList: true, characterData: true });
        });
        const waits = () => page.evaluate(() => window.__rynWaits.splice(0));
        await code.fill("654323");
        await code.press("Enter");
        // The third wrong code locks: no field left to invite a fourth try.
        await pin.waitFor({ state: "detached" });
        const alert = page.getByRole("alert").filter({ hasText: "Bağlantı kurulamadı" });
        await alert.getByText("Çok fazla yanlış deneme yapıldı; 3 saniye sonra tekrar deneyin.", { exact: false }).waitFor();
        await alert.waitFor({ state: "detached", timeout: 10000 });
        // Counted down from the host's number (a starved timer may skip a wording, never go back).
        const counted = (seen, from) => {
          assert.equal(seen[0], from, JSON.stringify(seen));
          assert.ok(seen.length >= 2 && seen.every((w, i) => i === 0 || Number(w) < Number(seen[i - 1])), JSON.stringify(seen));
        };
        counted(await waits(), "3");
        assert.equal(await field.inputValue(), "127.0.0.1");
        // The host's own lock answer to a later try counts down as well.
        await field.press("Enter");
        await pin.waitFor();
        await code.fill("654324");
        await code.press("Enter");
        await pin.waitFor({ state: "detached" });
        await alert.getByText("Çok fazla yanlış erişim kodu denendi.", { exact: false }).waitFor();
        await alert.waitFor({ state: "detached", timeout: 10000 });
        counted(await waits(), "2");
        assert.equal(shell.callsOf("viewer_connect").length, 6);
      },
    );
  });

  test("changed identity: connecting needs the confirmation box", async () => {
    await withPage(
      {
        viewer_connect: () => {
          throw new Reject({
            kind: "host_key_changed",
            message: "Kimlik değişti",
            ...identity,
            knownFingerprint: "d".repeat(64),
            knownFingerprintDisplay: "DDDDDDDD DDDDDDDD DDDDDDDD DDDDDDDD",
            knownDeviceId: "111222333",
            knownHostName: "eski <i>ad</i>",
          });
        },
      },
      async (page, shell) => {
        await page.getByLabel("Karşı tarafın numarası ya da adresi").fill("555 666 777");
        await page.getByRole("button", { name: "Bağlan", exact: true }).click();
        const dialog = page.getByRole("dialog", { name: "Dikkat: bu bilgisayarın kimliği değişmiş" });
        await dialog.waitFor();
        await dialog.getByText("eski <i>ad</i>").waitFor();
        const accept = dialog.getByRole("button", { name: "Yine de bağlan" });
        assert.ok(await accept.isDisabled());
        await dialog.getByRole("checkbox").check();
        assert.ok(await accept.isEnabled());
        // Escape cancels without a cancel command: nothing is connecting any more.
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });
        assert.equal(shell.callsOf("viewer_cancel_connect").length, 0);
        assert.equal(shell.callsOf("viewer_connect")[0].args.target, "555666777");
      },
    );
  });

  test("cancel while connecting sends the cancel command and ignores the late failure", async () => {
    let fail;
    await withPage(
      {
        viewer_connect: () => new Promise((_, reject) => (fail = reject)),
        viewer_cancel_connect: () => true,
      },
      async (page, shell) => {
        await page.getByLabel("Karşı tarafın numarası ya da adresi").fill("masa");
        await page.getByRole("button", { name: "Bağlan", exact: true }).click();
        shell.emit("ryn://connect-progress", { step: "waiting_approval", message: "" });
        await page.getByText("Karşı tarafın onayı bekleniyor…").waitFor();
        await page.getByText("Karşı taraftaki kişinin ekranına gelen isteği onaylaması gerekiyor.").waitFor();
        await page.getByRole("button", { name: "İptal" }).click();
        await waitFor(page, () => shell.callsOf("viewer_cancel_connect").length > 0);
        assert.equal(shell.callsOf("viewer_cancel_connect").length, 1);
        fail(new Reject({ kind: "timeout", message: "zaman aşımı" }));
        await page.waitForTimeout(300);
        assert.equal(await page.getByText("Bağlantı kurulamadı").count(), 0);
      },
    );
  });

  test("a failure shows its alert with the technical detail and Yeniden dene", async () => {
    let n = 0;
    await withPage(
      {
        viewer_connect: () => {
          n++;
          throw new Reject({ kind: "rv_unreachable", message: "Sunucuya ulaşılamadı.", technical: "ayrıntı satırı" });
        },
      },
      async (page) => {
        await page.getByLabel("Karşı tarafın numarası ya da adresi").fill("123456789");
        await page.getByRole("button", { name: "Bağlan", exact: true }).click();
        const alert = page.getByRole("alert").filter({ hasText: "Bağlantı kurulamadı" });
        await alert.getByText("Sunucuya ulaşılamadı.").waitFor();
        // What the user typed is still there to correct or try again.
        assert.equal(await page.getByLabel("Karşı tarafın numarası ya da adresi").inputValue(), "123456789");
        await alert.getByRole("button", { name: "Ayrıntılar" }).click();
        await alert.getByText("ayrıntı satırı").waitFor();
        await alert.getByRole("button", { name: "Yeniden dene" }).click();
        await waitFor(page, () => n === 2);
        assert.equal(n, 2);
      },
    );
  });

  test("a pasted link connects to its host; a bad port is named in the hint", async () => {
    await withPage({ viewer_connect: () => new Promise(() => {}) }, async (page, shell) => {
      const field = page.getByLabel("Karşı tarafın numarası ya da adresi");
      const hint = page.locator("#connect-hint");
      // A pasted text reaches the field as one input, as fill() puts it there.
      const paste = (text) => field.fill(text);
      for (const [text, want] of [
        ["127.0.0.1:99999", "“99999” geçerli bir bağlantı noktası değil"],
        [":0", "“0” geçerli bir bağlantı noktası değil"],
        ["masa.ofis:0", "“0” geçerli bir bağlantı noktası değil"],
      ]) {
        await paste(text);
        await page.keyboard.press("Enter");
        assert.ok((await hint.textContent()).includes(want), `${text}: ${await hint.textContent()}`);
        assert.equal(await field.getAttribute("aria-invalid"), "true", text);
      }
      assert.equal(shell.callsOf("viewer_connect").length, 0);
      await paste("http://127.0.0.1/");
      assert.equal(await field.getAttribute("aria-invalid"), null);
      await page.keyboard.press("Enter");
      await waitFor(page, () => shell.callsOf("viewer_connect").length === 1);
      assert.equal(shell.callsOf("viewer_connect")[0].args.target, "127.0.0.1");
    });
  });

  test("a session closed before it was taken over is not shown", async () => {
    let finish;
    await withPage(
      { viewer_connect: () => new Promise((resolve) => (finish = resolve)) },
      async (page, shell) => {
        await page.getByLabel("Karşı tarafın numarası ya da adresi").fill("127.0.0.1");
        await page.getByRole("button", { name: "Bağlan", exact: true }).click();
        await page.getByRole("button", { name: "İptal" }).waitFor();
        shell.emit("ryn://viewer-state", { state: "closed", session_id: 7, reason: "karşı taraf kapattı" });
        await page.waitForTimeout(200);
        finish(session);
        const alert = page.getByRole("alert").filter({ hasText: "Bağlantı kapandı" });
        await alert.getByText("karşı taraf kapattı").waitFor();
        assert.equal(await page.getByRole("group", { name: "Uzak oturum araçları" }).count(), 0);
      },
    );
  });
});
