// The real viewer's page against the loopback host program sharing a private X screen that shows a
// known picture: the canvas shows that picture (PSNR ≥ 30 dB against the drawn one), and the
// page's clicks and keys reach the host, the first click only taking the focus.
import { after, before, describe, test } from "../bounded-test.mjs";
import assert from "node:assert/strict";
import { sharedBrowser, openPage } from "../browser.mjs";
import { E2EHost, TestShell, XScreen, awaitCanvasPicture, exitOf, nativePrograms, pictureAim, realShell, recordInputSent, sendWhole, until } from "./harness.mjs";
import { connectTrustingPage } from "./viewer-page.mjs";

const programs = nativePrograms({ e2eHost: true });
const skip = programs.skip ?? false;
const browser = sharedBrowser({ before, after }, { skip });

describe("the host's screen on the real viewer's page", { skip }, () => {
  test("the canvas shows the host's picture, and clicks and keys reach the host", async () => {
    const screen = await XScreen.start(programs, { width: 1280, height: 800 });
    const host = await E2EHost.start(programs, { seed: 21, monitor: true, display: screen.display });
    let viewer = null;
    let opened = null;
    let failure = null;
    try {
      viewer = await TestShell.start(programs, { name: "viewer" });
      opened = await openPage(browser(), realShell(viewer));
      const { page } = opened;
      const canvas = await connectTrustingPage(page, host.address);

      const measured = await awaitCanvasPicture(page, screen);
      console.log(`canvas PSNR ${measured.toFixed(1)} dB`);

      // The first click into the view only focuses it; the second reaches the host with the
      // pointer where it was clicked, then a key.
      const at = await pictureAim(canvas, screen);
      const sent = recordInputSent(page);
      await page.evaluate(() => document.activeElement?.blur());
      await page.mouse.click(...at(0.25, 0.5));
      await page.waitForTimeout(400);
      assert.equal(host.lines.filter((l) => l.startsWith("input key")).length, 0, host.lines.join("\n"));
      await page.mouse.click(...at(0.25, 0.5));
      const moved = await until("the pointer on the host", () =>
        host.lines.find((l) => {
          // The host hears the pointer as a share of the picture's width and height.
          const m = /^input move ([\d.]+) ([\d.]+)$/.exec(l);
          return m && Math.abs(Number(m[1]) - 0.25) <= 0.005 && Math.abs(Number(m[2]) - 0.5) <= 0.005;
        }),
      );
      assert.ok(moved);
      await sendWhole(sent, "a key", () => page.keyboard.press("KeyA"), 1);
      await until("key a down on the host", () => host.lines.find((l) => /^input key \S+ down$/.test(l)));
      await until("key a up on the host", () => host.lines.find((l) => /^input key \S+ up$/.test(l)));

      await page.getByRole("button", { name: "Bağlantıyı Kes" }).click();
      await page.getByRole("heading", { name: "Bağlantı", level: 1 }).waitFor({ timeout: 20000 });
      await until("the session's end on the host", () => host.lines.find((l) => l.startsWith("session_ended")));
    } catch (e) {
      failure = e;
    }
    await opened?.context.close();
    await viewer?.close();
    await host.close();
    await screen.close();
    if (failure) {
      failure.message += `\n-- host lines:\n${host.lines.join("\n")}\n-- host log:\n${host.log.join("\n")}`;
      throw failure;
    }
    assert.deepEqual(exitOf(viewer), { code: 0, signal: null }, viewer.log.join("\n"));
    assert.deepEqual(exitOf(host), { code: 0, signal: null }, host.log.join("\n"));
  });
});
