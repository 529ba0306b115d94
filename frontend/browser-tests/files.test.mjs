// The file panel inside the remote view against the scripted shell: the transfer list outlives
// the panel, names from the host are shown as text, and a session that ends with transfers still
// running says how many were cut off.
import { after, before, describe, test } from "./bounded-test.mjs";
import assert from "node:assert/strict";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { sharedBrowser, withShellPage } from "./browser.mjs";
import { startViewerShell, viewerSession } from "./mock-shell.mjs";

const browser = sharedBrowser({ before, after });

const session = viewerSession({ session_id: 8589934593 });

function filesShell(over = {}) {
  let connected = true;
  return startViewerShell(session, {
    viewer_status: () => ({ connecting: false, session: connected ? session : null }),
    viewer_disconnect: () => {
      connected = false;
      return true;
    },
    ft_list: ({ path }) => ({
      path: path ?? "",
      truncated: false,
      entries: [
        { name: "<img src=x onerror=alert(1)>kalın.txt", is_dir: false, size: 10, modified: 1700000000 },
        { name: "kur.exe", is_dir: false, size: 1536, modified: null },
        { name: "resim\u202Egnp.exe", is_dir: false, size: 1, modified: null },
      ],
    }),
    ft_download: () => 3,
    ft_cancel: () => null,
    ...over,
  });
}

const panelOf = (page) => page.getByRole("complementary", { name: "Dosya yöneticisi" });

describe("file panel in the remote view", () => {
  test("rows as text with their warnings; transfers kept across panels; cancel shown as cancelled", async () => {
    const shell = await filesShell();
    await withShellPage(browser(), shell, {}, async ({ page, context, errors }) => {
      await page.getByRole("button", { name: "Dosya yöneticisi" }).click();
      const panel = panelOf(page);
      const list = panel.getByRole("listbox", { name: "Paylaşılan klasör içindekiler" });
      await list.waitFor();
      await list.getByText("<img src=x onerror=alert(1)>kalın.txt").waitFor();
      assert.equal(await list.locator("img").count(), 0);
      await list.getByRole("option", { name: "kur.exe, dosya, 1,5 kB, dikkat: program dosyası" }).waitFor();
      await list.getByRole("option", { name: "resimgnp.exe, dosya, 1 bayt, dikkat: adı yanıltıcı olabilir, program dosyası" }).waitFor();
      await list.getByText("Yanıltıcı ad · Program dosyası · 1 bayt").waitFor();

      await list.getByRole("option").first().focus();
      await page.keyboard.press("End");
      assert.equal(await list.getByRole("option", { selected: true }).getAttribute("data-name"), "resim\u202Egnp.exe");
      await page.keyboard.press("Home");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Enter");
      for (let i = 0; i < 50 && shell.callsOf("ft_download").length === 0; i++) await page.waitForTimeout(20);
      assert.deepEqual(shell.callsOf("ft_download")[0].args, { path: "kur.exe" });

      shell.emit("ryn://file-event", { tip: "progress", id: 3, up: false, bytes: 512, total: 1536, name: "kur.exe" });
      await panel.getByText("512 bayt / 1,5 kB · %33").waitFor();
      await panel.getByRole("button", { name: "Dosya panelini kapat" }).click();
      await panel.waitFor({ state: "detached" });
      await page.getByRole("button", { name: "Dosya yöneticisi" }).click();
      await panelOf(page).getByText("Aktarımlar · 1 sürüyor").waitFor();
      await panelOf(page).getByRole("button", { name: "kur.exe aktarımını iptal et" }).click();
      await panelOf(page).getByText("İptal ediliyor…").waitFor();
      assert.deepEqual(shell.callsOf("ft_cancel")[0].args, { id: 3 });
      shell.emit("ryn://file-event", { tip: "done", id: 3, up: false, ok: false, name: "kur.exe", msg: "iptal" });
      await panelOf(page).getByText("İptal edildi").waitFor();
      await panelOf(page).getByRole("button", { name: "Listeden kaldır" }).click();
      await panelOf(page).getByText("İptal edildi").waitFor({ state: "detached" });
      assert.deepEqual(errors, []);
    });
  });

  test("a download saved under another name shows that whole name in the narrow panel", async () => {
    const shell = await filesShell();
    await withShellPage(browser(), shell, { viewport: { width: 800, height: 600 } }, async ({ page, errors }) => {
      await page.getByRole("button", { name: "Dosya yöneticisi" }).click();
      const panel = panelOf(page);
      await panel.getByRole("listbox").waitFor();
      // Where the saved name differs from the asked one is at its end.
      const savedAs = "ceyrek_sonu_butce_raporu_ve_ekleri_birlestirilmis_son_hali(1).pdf";
      shell.emit("ryn://file-event", { tip: "progress", id: 4, up: false, bytes: 10, total: 2048, name: "ceyrek_sonu_butce_raporu_ve_ekleri_birlestirilmis_son_hali.pdf" });
      shell.emit("ryn://file-event", { tip: "done", id: 4, up: false, ok: true, name: "ceyrek_sonu_butce_raporu_ve_ekleri_birlestirilmis_son_hali.pdf", saved_as: savedAs });
      const status = panel.locator(".transfer-status", { hasText: "adıyla kaydedildi" });
      await status.waitFor();
      assert.ok((await status.textContent()).includes(`“${savedAs}”`));
      const fit = await status.evaluate((el) => {
        const r = el.getBoundingClientRect();
        const list = el.closest(".transfer-list").getBoundingClientRect();
        return { right: r.right, listRight: list.right, scroll: el.scrollWidth, client: el.clientWidth };
      });
      assert.ok(fit.right <= fit.listRight + 0.5, `the line runs past the panel's edge: ${JSON.stringify(fit)}`);
      assert.ok(fit.scroll <= fit.client, `the line is cut: ${JSON.stringify(fit)}`);
      assert.deepEqual(errors, []);
    });
  });

  test("a session that ends during a transfer names the unfinished transfers", async () => {
    const shell = await filesShell();
    await withShellPage(browser(), shell, {}, async ({ page, context }) => {
      await page.getByRole("button", { name: "Dosya yöneticisi" }).click();
      await panelOf(page).getByRole("listbox").waitFor();
      shell.emit("ryn://file-event", { tip: "progress", id: 7, up: true, bytes: 100, total: 1000, name: "rapor.pdf" });
      shell.emit("ryn://file-event", { tip: "progress", id: 8, up: false, bytes: 0, total: 0, name: "b.bin" });
      await panelOf(page).getByText("Aktarımlar · 2 sürüyor").waitFor();
      shell.emit("ryn://viewer-state", { state: "closed", session_id: session.session_id, reason: "" });
      await page.getByText("Karşı bilgisayarla bağlantı kesildi. 2 dosya aktarımı yarıda kaldı; dosyaları yeniden aktarmanız gerekir.").waitFor();
    });
  });
  // The window's smallest size with a long folder and a long transfer list: the folder list
  // scrolls inside its own area, the transfers keep theirs below it, nothing overlaps, and a file
  // just asked for shows its row (with its own "İptal") before any of its progress arrives.
  // Transfers starting while the user aims at a row: the folder list keeps its size and its rows
  // their places, from the first transfer to many.
  test("transfer rows appearing do not move the folder list's rows", async () => {
    let nextId = 1;
    const shell = await filesShell({
      ft_list: ({ path }) => ({
        path: path ?? "",
        truncated: false,
        entries: Array.from({ length: 40 }, (_, i) => ({ name: `dosya-${String(i).padStart(2, "0")}.txt`, is_dir: false, size: 10, modified: null })),
      }),
      ft_download: () => nextId++,
    });
    await withShellPage(browser(), shell, { viewport: { width: 1100, height: 700 } }, async ({ page, errors }) => {
      await page.getByRole("button", { name: "Dosya yöneticisi" }).click();
      const list = panelOf(page).getByRole("listbox");
      await list.getByRole("option").nth(39).waitFor({ state: "attached" });
      const area = page.locator(".file-list-area");
      await area.evaluate((el) => (el.scrollTop = 200));
      const aimed = list.getByRole("option", { name: /^dosya-06\.txt/ });
      await aimed.scrollIntoViewIfNeeded();
      const places = () =>
        area.evaluate((el) => ({
          height: el.clientHeight,
          rows: [...el.querySelectorAll(".file-row")].map((r) => `${r.dataset.name}@${Math.round(r.getBoundingClientRect().top)}`).join(" "),
        }));
      const before = await places();
      // A download from a row's own button, then more transfers in both directions.
      await aimed.getByRole("button").click();
      await panelOf(page).getByText("Aktarımlar · 1 sürüyor").waitFor();
      assert.deepEqual(await places(), before);
      for (let i = 0; i < 6; i++) shell.emit("ryn://file-event", { tip: "progress", id: 50 + i, up: i % 2 === 0, bytes: 10, total: 1000, name: `aktarilan-${i}.bin` });
      await panelOf(page).getByText("Aktarımlar · 7 sürüyor").waitFor();
      assert.deepEqual(await places(), before);
      assert.deepEqual(errors, []);
    });
  });

  test("many files and transfers at the smallest window: separate areas, a started row at once", async () => {
    const names = Array.from({ length: 40 }, (_, i) => `rapor-${String(i + 1).padStart(2, "0")}-uzun-bir-dosya-adi-ile.pdf`);
    let nextId = 100;
    const shell = await filesShell({
      ft_list: ({ path }) => ({
        path: path ?? "",
        truncated: false,
        entries: names.map((name, i) => ({ name, is_dir: false, size: 1000 * (i + 1), modified: 1700000000 })),
      }),
      ft_download: () => nextId++,
    });
    await withShellPage(browser(), shell, { viewport: { width: 800, height: 600 } }, async ({ page, context, errors }) => {
      await page.getByRole("button", { name: "Dosya yöneticisi" }).click();
      const panel = panelOf(page);
      const list = panel.getByRole("listbox");
      await list.getByRole("option").nth(39).waitFor({ state: "attached" });
      for (let i = 0; i < 8; i++) {
        shell.emit("ryn://file-event", { tip: "progress", id: i + 1, up: i % 2 === 0, bytes: 100 * i, total: 1000, name: `gonderilen-${i}.bin` });
      }
      shell.emit("ryn://file-event", { tip: "done", id: 9, up: false, ok: true, name: "biten.bin" });
      await panel.getByText("Aktarımlar · 8 sürüyor").waitFor();

      // A download asked for now: its row is there before any event of it.
      const wanted = list.getByRole("option", { name: new RegExp(`^${names[0]}`) });
      await wanted.getByRole("button").click();
      await panel.getByRole("button", { name: `${names[0]} aktarımını iptal et` }).waitFor({ timeout: 3000 });
      await panel.getByText("Aktarımlar · 9 sürüyor").waitFor();
      assert.equal(await panel.locator(".transfer-row").first().getAttribute("data-key"), "d:100");
      assert.equal(await panel.locator(".transfer-row").first().locator(".transfer-status").textContent(), "İndirilmeyi bekliyor…");

      const shot = join(tmpdir(), `t-vano-file-panel-${process.pid}.png`);
      await page.screenshot({ path: shot });
      console.log(`screenshot of the file panel: ${shot}`);

      const geometry = await page.evaluate(() => {
        const box = (el) => {
          const r = el.getBoundingClientRect();
          return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
        };
        const panelEl = document.querySelector(".file-panel");
        const area = document.querySelector(".file-list-area");
        const transfers = document.querySelector(".file-transfers");
        const foot = document.querySelector(".file-foot");
        const visible = (el, clip) => {
          const r = el.getBoundingClientRect();
          const c = clip.getBoundingClientRect();
          return r.bottom > c.top && r.top < c.bottom && r.height > 0;
        };
        // Every text box shown in the panel, clipped by its scrolling area.
        const texts = [];
        for (const el of panelEl.querySelectorAll(".file-row-name, .file-row-detail, .transfer-name, .transfer-status, .file-transfers-head h3, .file-foot p, .file-row .btn, .transfer-row .btn")) {
          const clip = el.closest(".file-list-area, .transfer-list") ?? panelEl;
          if (!visible(el, clip)) continue;
          // What shows of it: its box cut to its scrolling area.
          const b = box(el);
          const c = box(clip);
          texts.push({ text: el.textContent, left: b.left, right: b.right, top: Math.max(b.top, c.top), bottom: Math.min(b.bottom, c.bottom) });
        }
        return {
          viewport: { w: innerWidth, h: innerHeight },
          panel: box(panelEl),
          area: box(area),
          areaScrolls: area.scrollHeight > area.clientHeight,
          transfers: box(transfers),
          foot: box(foot),
          rowsOverflowArea: [...area.querySelectorAll(".file-row")].some((r) => {
            const b = r.getBoundingClientRect();
            const a = area.getBoundingClientRect();
            // A row drawn outside its area's box while the area does not clip it.
            return (b.bottom > a.bottom + 1 || b.top < a.top - 1) && getComputedStyle(area).overflowY === "visible";
          }),
          texts,
        };
      });
      const g = geometry;
      assert.ok(g.panel.bottom <= g.viewport.h + 0.5 && g.panel.right <= g.viewport.w + 0.5, JSON.stringify(g.panel));
      assert.equal(g.rowsOverflowArea, false, "file rows spill out of the folder list's area");
      assert.ok(g.areaScrolls, "the folder list scrolls in its own area");
      assert.ok(g.area.bottom <= g.transfers.top + 0.5, `the folder list (${g.area.bottom}) runs into the transfers (${g.transfers.top})`);
      assert.ok(g.transfers.bottom <= g.foot.top + 0.5, "the transfers run into the footer");
      assert.ok(g.area.bottom - g.area.top >= 90, `the folder list keeps room for its rows: ${g.area.bottom - g.area.top}`);
      // No two visible texts overlap.
      const t = g.texts;
      for (let i = 0; i < t.length; i++) {
        for (let j = i + 1; j < t.length; j++) {
          const a = t[i];
          const b = t[j];
          const inside = (x, y) => x.left >= y.left && x.right <= y.right && x.top >= y.top && x.bottom <= y.bottom;
          if (inside(a, b) || inside(b, a)) continue;
          const overlap = Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1;
          assert.ok(!overlap, `"${a.text}" overlaps "${b.text}"`);
        }
      }
      // The last file can be reached by scrolling its area; the click on a transfer's "İptal" cancels that transfer.
      await list.getByRole("option").nth(39).scrollIntoViewIfNeeded();
      assert.ok(await list.getByRole("option").nth(39).isVisible());
      await panel.getByRole("button", { name: `${names[0]} aktarımını iptal et` }).click();
      for (let i = 0; i < 50 && shell.callsOf("ft_cancel").length === 0; i++) await page.waitForTimeout(20);
      assert.deepEqual(shell.callsOf("ft_cancel")[0].args, { id: 100 });
      assert.deepEqual(errors, []);
    });
  });
  // The program's window hands the paths of files dropped onto it to the page in its own event;
  // only a drop over the panel asks to send them.
  test("files dropped onto the window over the panel are asked about, and sent on Gönder", async () => {
    let nextId = 40;
    const shell = await filesShell({ ft_upload: () => nextId++ });
    await withShellPage(browser(), shell, {}, async ({ page, context, errors }) => {
      await page.getByRole("button", { name: "Dosya yöneticisi" }).click();
      const panel = panelOf(page);
      await panel.getByRole("listbox").waitFor();
      const r = await panel.boundingBox();
      const ratio = await page.evaluate(() => window.devicePixelRatio);
      shell.emit("ryn://drag-drop", { paths: ["/home/ayse/not.txt"], x: Math.round((r.x - 40) * ratio), y: Math.round((r.y + 100) * ratio) });
      const inside = { x: Math.round((r.x + 40) * ratio), y: Math.round((r.y + 200) * ratio) };
      shell.emit("ryn://drag-drop", { paths: ["/home/ayse/rapor ş.pdf", " /home/ayse/rapor ş.pdf ", "/tmp/b.bin"], ...inside });
      const pending = panel.getByRole("group", { name: "Gönderilecek dosyalar" });
      await pending.getByText("2 dosya karşı bilgisayara gönderilsin mi?").waitFor();
      assert.deepEqual(await pending.getByRole("listitem").allTextContents(), ["rapor ş.pdf", "b.bin"]);
      await pending.getByRole("button", { name: "Gönder" }).click();
      await panel.getByText("Aktarımlar · 2 sürüyor").waitFor();
      assert.deepEqual(
        shell.callsOf("ft_upload").map((c) => c.args.localPath),
        ["/home/ayse/rapor ş.pdf", "/tmp/b.bin"],
      );
      assert.deepEqual(errors, []);
    });
  });
});
