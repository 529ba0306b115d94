// The file panel inside the remote view against the scripted shell: the transfer list outlives
// the panel, names from the host are shown as text, and a session that ends with transfers still
// running says how many were cut off.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage } from "./browser.mjs";
import { startMockShell } from "./mock-shell.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const session = {
  session_id: 8589934593,
  host_name: "ofis",
  host_device_id: "987654321",
  host_fingerprint_display: "11111111 22222222 33333333 44444444",
  host_fingerprint_hex: "b".repeat(64),
  addr: "127.0.0.1:47624",
  route: "local",
  via_internet: false,
  remote_cursor: false,
  video: null,
};

function filesShell(over = {}) {
  let connected = true;
  return startMockShell({
    viewer_status: () => ({ connecting: false, session: connected ? session : null }),
    viewer_poll_video: async () => {
      await new Promise((r) => setTimeout(r, 60));
      return new Uint8Array(0);
    },
    viewer_request_keyframe: () => null,
    send_input_batch: () => null,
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
    const { page, context, errors } = await openPage(browser, shell);
    try {
      await page.getByRole("button", { name: "Dosya yöneticisi" }).click();
      const panel = panelOf(page);
      const list = panel.getByRole("listbox", { name: "Paylaşılan klasör içindekiler" });
      await list.waitFor();
      await list.getByText("<img src=x onerror=alert(1)>kalın.txt").waitFor();
      assert.equal(await list.locator("img").count(), 0);
      await list.getByRole("option", { name: "kur.exe, dosya, 1,5 KB, dikkat: program dosyası" }).waitFor();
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
      await panel.getByText("512 bayt / 1,5 KB · %33").waitFor();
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
    } finally {
      await context.close();
      await shell.close();
    }
  });

  test("a session that ends during a transfer names the unfinished transfers", async () => {
    const shell = await filesShell();
    const { page, context } = await openPage(browser, shell);
    try {
      await page.getByRole("button", { name: "Dosya yöneticisi" }).click();
      await panelOf(page).getByRole("listbox").waitFor();
      shell.emit("ryn://file-event", { tip: "progress", id: 7, up: true, bytes: 100, total: 1000, name: "rapor.pdf" });
      shell.emit("ryn://file-event", { tip: "progress", id: 8, up: false, bytes: 0, total: 0, name: "b.bin" });
      await panelOf(page).getByText("Aktarımlar · 2 sürüyor").waitFor();
      shell.emit("ryn://viewer-state", { state: "closed", session_id: session.session_id, reason: "" });
      await page.getByText("Karşı bilgisayarla bağlantı kesildi. 2 dosya aktarımı yarıda kaldı; dosyaları yeniden aktarmanız gerekir.").waitFor();
    } finally {
      await context.close();
      await shell.close();
    }
  });
});
