// The real viewer's page when its host is killed mid-session: within a few seconds, long before
// the connection's idle time-out (20 s) ends the session, the toolbar stops showing the last good
// grade and picture rate and says that the host does not answer, at 0 pictures a second, and the
// warning bar says the session waits for it.
import { after, before, describe, test } from "../bounded-test.mjs";
import assert from "node:assert/strict";
import { sharedBrowser, openPage } from "../browser.mjs";
import { E2EHost, TestShell, nativePrograms, realShell } from "./harness.mjs";
import { connectTrustingPage } from "./viewer-page.mjs";

const programs = nativePrograms({ x: false, e2eHost: true });
const skip = programs.skip ?? false;
const browser = sharedBrowser({ before, after }, { skip });

describe("a host killed mid-session", { skip }, () => {
  test("the viewer's toolbar says the host does not answer, at 0 pictures a second, well before the session ends", async () => {
    const host = await E2EHost.start(programs, { seed: 41 });
    let viewer = null;
    let opened = null;
    try {
      viewer = await TestShell.start(programs, { name: "viewer" });
      opened = await openPage(browser(), realShell(viewer));
      const { page } = opened;
      await connectTrustingPage(page, host.address);
      const health = page.locator("button.remote-health");
      // The first statistics of the live session: a grade, not the host's silence.
      await health.getByText(/^Bağlantı /).waitFor({ timeout: 10000 });

      host.child.kill("SIGKILL");
      const killed = Date.now();
      // Bounded by the connection's own idle time-out, after which the session view is gone.
      await health.getByText("Karşı bilgisayardan yanıt gelmiyor", { exact: true }).waitFor({ timeout: 15000 });
      const after = (Date.now() - killed) / 1000;
      console.log(`the page said the host does not answer ${after.toFixed(1)} s after it was killed`);
      assert.equal(await health.getByText("· saniyede 0 kare", { exact: true }).count(), 1);
      assert.equal(
        await page.getByRole("alert").textContent(),
        "Karşı bilgisayardan yanıt gelmiyor. Yanıt bekleniyor; gelmezse bağlantı kendiliğinden sona erer.",
      );
    } catch (e) {
      e.message += `\n-- viewer log:\n${viewer?.log.join("\n") ?? ""}\n-- host log:\n${host.log.join("\n")}`;
      throw e;
    } finally {
      await opened?.context.close().catch(() => {});
      await viewer?.close();
      await host.close();
    }
  });
});
