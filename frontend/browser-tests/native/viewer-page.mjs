// The viewer test shell's page in a browser, connected to a host the way a user connects: the
// host's address in the connect field, "Bağlan", and the picture flowing on the remote canvas.

// A page of the viewer test shell `viewer` at 1920×1080 in a context of its own, for a host at
// `target` that the shell has accepted once beforehand (outside any measurement), so a connect from
// the page goes straight through. `initScript` runs in the page before its own scripts;
// `onConsole` gets the page's console messages. The caller closes `context`.
export async function trustedViewerPage(browser, viewer, target, { initScript = null, onConsole = null } = {}) {
  await viewer.trustHost(target);
  await new Promise((r) => setTimeout(r, 500));
  const context = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
  if (initScript) await context.addInitScript({ content: initScript });
  const page = await context.newPage();
  if (onConsole) page.on("console", onConsole);
  await page.goto(viewer.url);
  return { context, page };
}

// Connects the page to `target` and waits until its canvas shows the picture; `beforeClick` runs
// once the field is filled, just before the click on "Bağlan".
export async function connectPage(page, target, { beforeClick = null } = {}) {
  await page.getByLabel("Karşı tarafın numarası ya da adresi").fill(target);
  if (beforeClick) await beforeClick();
  await page.getByRole("button", { name: "Bağlan", exact: true }).click();
  await page.locator('canvas.remote-canvas[data-phase="akiyor"]').waitFor({ timeout: 30000 });
}

// Connects the page to a host it meets for the first time: the question about the host's identity
// must come, is answered "Güven ve bağlan", and the canvas must then show the picture. Gives the
// canvas.
export async function connectTrustingPage(page, target) {
  await page.getByLabel("Karşı tarafın numarası ya da adresi").fill(target);
  await page.getByRole("button", { name: "Bağlan", exact: true }).click();
  const trust = page.getByRole("dialog", { name: "Bu bilgisayara ilk kez bağlanıyorsunuz" });
  await trust.waitFor({ timeout: 30000 });
  await trust.getByRole("button", { name: "Güven ve bağlan" }).click();
  const canvas = page.locator('canvas.remote-canvas[data-phase="akiyor"]');
  await canvas.waitFor({ timeout: 30000 });
  return canvas;
}
