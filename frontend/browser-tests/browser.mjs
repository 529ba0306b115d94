// Debian's own Chromium, headless, driven by playwright-core (no browser download).
import { chromium } from "playwright-core";
import { existsSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const CHROMIUM = process.env.RYN_CHROMIUM || "/usr/bin/chromium";

export async function launch() {
  if (!existsSync(CHROMIUM)) throw new Error(`Chromium bulunamadı: ${CHROMIUM} (Debian paketi "chromium")`);
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
}

// The one Chromium a test file's tests share: launched in the file's `before` and closed in its
// `after`, none launched when `skip` (the file's tests are skipped). The hooks are the file's own
// (bounded-test.mjs), handed in so that the tools using this module load no test runner. Gives the
// browser once the file's tests run: `browser()`.
export function sharedBrowser({ before, after }, { skip = false } = {}) {
  let browser = null;
  before(async () => {
    if (!skip) browser = await launch();
  });
  after(async () => {
    await browser?.close();
  });
  return () => browser;
}

// Opens the page and waits until the frame has asked for its state and its events stream is open.
// `init` is a script run in every document before the page's own.
// A page that does not load (or is not the app) fails here, and the context is closed with it.
export async function openPage(browser, shell, { viewport = { width: 1200, height: 800 }, init = null } = {}) {
  const context = await browser.newContext({ viewport, locale: "tr-TR" });
  try {
    if (init) await context.addInitScript(init);
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e));
    page.on("console", (m) => {
      if (m.type() === "error") errors.push(new Error(m.text()));
    });
    await page.goto(shell.url);
    await page.locator("#root .app").waitFor({ state: "attached" });
    for (let i = 0; i < 100 && shell.connected() === 0; i++) await page.waitForTimeout(20);
    // The start-up load's eight answers must have landed before a test pushes events over them.
    for (let i = 0; i < 200 && (shell.calls?.length ?? 8) < 8; i++) await page.waitForTimeout(20);
    await page.waitForTimeout(150);
    return { page, context, errors };
  } catch (e) {
    await context.close().catch(() => {});
    throw e;
  }
}

// Runs `fn({ page, context, errors })` on the app's page served by `shell`, and closes the page and
// the shell afterwards whatever happened, the page failing to load included: a shell left
// listening keeps the test file from ever ending.
export async function withShellPage(browser, shell, options, fn) {
  let opened = null;
  try {
    opened = await openPage(browser, shell, options);
    return await fn(opened);
  } finally {
    await opened?.context.close().catch(() => {});
    await shell.close();
  }
}

// Where a test leaves a screenshot for a person to look at: RYN_SHOT_DIR, else the temporary folder.
export function shotPath(name) {
  const dir = process.env.RYN_SHOT_DIR || tmpdir();
  mkdirSync(dir, { recursive: true });
  return join(dir, name);
}
