// The pages' frame at the window's smallest size (800 × 600) and at 1600 × 900: the settings
// page's save bar sits on the window's bottom edge with nothing scrolled under it, the records
// page scrolls in one place, and the shared-folder field shows a whole ordinary path. A
// screenshot of each page and size is left for a person to look at (RYN_SHOT_DIR).
import { after, before, describe, test } from "./bounded-test.mjs";
import assert from "node:assert/strict";
import { sharedBrowser, withShellPage, shotPath } from "./browser.mjs";
import { startMockShell } from "./mock-shell.mjs";
import { settingsView } from "./settings-view.mjs";

const browser = sharedBrowser({ before, after });

const SIZES = [
  { width: 800, height: 600 },
  { width: 1600, height: 900 },
];

const SHARE_DIR = "/home/kullanici/İndirilenler/Molvenia Paylaşım/Proje Belgeleri";

const auditRows = Array.from({ length: 120 }, (_, i) => ({
  id: i + 1,
  zaman: Date.now() - i * 3600_000,
  tip: i % 3 === 0 ? "dosya_alindi" : "oturum_basladi",
  yon: "host",
  karsi: "123456789",
  parmak_izi: i % 3 === 0 ? "ab".repeat(32) : null,
  detay: i % 3 === 0 ? "alınan: rapor.pdf · 23 bayt" : null,
}));

function shell() {
  return startMockShell({
    update_notes: () => null,
    monitors: () => [{ index: 0, device: "HDMI-1", x: 0, y: 0, width: 1920, height: 1080, primary: true }],
    local_addresses: () => [{ ip: "192.168.1.20", name: "eth0" }],
    settings_get: () => settingsView({ file_sharing: true, share_dir: SHARE_DIR, rendezvous_custom: true }),
    audit_tail: ({ n }) => auditRows.slice(0, n),
  });
}

// Every element of the page area (itself included) that scrolls what it holds, vertically.
function scrollers(page) {
  return page.evaluate(() => {
    const area = document.querySelector(".page-area");
    return [document.scrollingElement, area, ...area.querySelectorAll("*")]
      .filter((el) => {
        const y = getComputedStyle(el).overflowY;
        const scrolls = el === document.scrollingElement ? y !== "hidden" : y === "auto" || y === "scroll";
        return scrolls && el.scrollHeight > el.clientHeight + 1;
      })
      .map((el) => el.className || el.tagName);
  });
}

async function goTo(page, name) {
  await page.getByRole("navigation", { name: "Ana menü" }).getByRole("button", { name }).click();
  await page.getByRole("heading", { name, level: 1 }).waitFor();
}

describe("page layout", () => {
  for (const size of SIZES) {
    const tag = `${size.width}x${size.height}`;

    test(`settings at ${tag}: the save bar on the bottom edge, nothing under it, the path field wide enough`, async () => {
      const s = await shell();
      await withShellPage(browser(), s, { viewport: size }, async ({ page, context, errors }) => {
        await goTo(page, "Ayarlar");
        await page.getByLabel("Bu bilgisayarın adı").waitFor();
        for (const tab of ["Genel", "Ağ ve internet", "Dosya paylaşımı"]) {
          await page.getByRole("tab", { name: tab }).click();
          // Scrolled to the end, the last control must still be above the bar, and the bar on the edge.
          await page.evaluate(() => document.querySelectorAll(".page-area, .page-area *").forEach((el) => (el.scrollTop = el.scrollHeight)));
          await page.waitForTimeout(100);
          const g = await page.evaluate(() => {
            const rect = (el) => el.getBoundingClientRect();
            const footer = rect(document.querySelector(".settings-footer"));
            const panel = document.querySelector(".settings-panel");
            const controls = [...panel.querySelectorAll("input, select, button, textarea")].filter((el) => el.offsetParent !== null);
            const last = rect(controls[controls.length - 1]);
            return { footerBottom: footer.bottom, footerTop: footer.top, lastBottom: last.bottom, panelBottom: rect(panel).bottom, windowHeight: innerHeight };
          });
          await page.screenshot({ path: shotPath(`item6-settings-${tab === "Genel" ? "genel" : tab === "Ağ ve internet" ? "ag" : "dosya"}-${tag}.png`) });
          assert.ok(Math.abs(g.footerBottom - g.windowHeight) <= 1, `${tab}: the bar ends at ${g.footerBottom}, the window at ${g.windowHeight}`);
          assert.ok(g.panelBottom <= g.footerTop + 1, `${tab}: the scrolling part reaches under the bar (${g.panelBottom} > ${g.footerTop})`);
          assert.ok(g.lastBottom <= g.footerTop + 1, `${tab}: the last control ends under the bar (${g.lastBottom} > ${g.footerTop})`);
          const scrolling = await scrollers(page);
          assert.ok(scrolling.length <= 1, `${tab}: more than one scrolling part: ${scrolling.join(", ")}`);
        }
        const field = page.getByLabel("Paylaşılan klasör");
        const fit = await field.evaluate((el) => ({ scroll: el.scrollWidth, client: el.clientWidth, width: el.getBoundingClientRect().width }));
        assert.ok(fit.scroll <= fit.client, `the path does not fit its field: ${fit.scroll} > ${fit.client} px`);
        assert.deepEqual(errors, []);
      });
    });

    test(`records at ${tag}: one scrolling list`, async () => {
      const s = await shell();
      await withShellPage(browser(), s, { viewport: size }, async ({ page, context, errors }) => {
        await goTo(page, "Kayıtlar");
        await page.locator(".records-row").nth(99).waitFor({ state: "attached" });
        await page.screenshot({ path: shotPath(`item6-records-${tag}.png`) });
        const scrolling = await scrollers(page);
        assert.equal(scrolling.length, 1, `scrolling parts: ${scrolling.join(", ")}`);
        const bottom = await page.evaluate(() => document.querySelector(".page-area").getBoundingClientRect().bottom);
        assert.ok(Math.abs(bottom - size.height) <= 1);
        assert.deepEqual(errors, []);
      });
    });
  }
});
