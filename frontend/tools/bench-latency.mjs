// Glass-to-glass latency and connect-to-first-picture on loopback, through the real page of a
// viewer test shell: the small loopback host program shares a private 1920×1080 X screen, where a
// block flipped between white and black is timed until the viewer's canvas shows it; the first
// picture is timed from the click on the connect button, and from the host's admission of the
// viewer with the host's start-up steps beside it (the host program prints their wall-clock
// instants, which the page's clock shares). A benchmark: it prints its figures beside the goals and
// the machine's load, and fails only when it cannot measure at all.
//   node tools/bench-latency.mjs [flips]
// Needs the built programs (RYN_BUILD_DIR, default build/asan) and Debian's Chromium.
import { createInterface } from "node:readline";
import { loadavg, cpus } from "node:os";
import { launch } from "../browser-tests/browser.mjs";
import { E2EHost, nativePrograms, TestShell, XScreen } from "../browser-tests/native/harness.mjs";
import { connectPage, trustedViewerPage } from "../browser-tests/native/viewer-page.mjs";
import { firstPictureLines, firstPictureStepLine, hostStartupSteps, viewerNativeSteps } from "./first-picture-steps.mjs";

const flips = Number(process.argv[2] ?? 120);
const programs = nativePrograms({ e2eHost: true });
if (programs.skip) {
  console.error(programs.skip);
  process.exit(1);
}

const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const figure = (sorted, p) => (sorted.length ? `${pct(sorted, p)} ms` : "not measured");

const screen = await XScreen.start(programs, { width: 1920, height: 1080 });
const host = await E2EHost.start(programs, { monitor: true, display: screen.display });
const viewer = await TestShell.start(programs, { name: "viewer", env: { RYN_FIRST_PICTURE_STEPS: "1" } });
const browser = await launch();
try {
  // The viewer trusts the host once, outside the measurement; the host program consents by itself.
  const { context, page } = await trustedViewerPage(browser, viewer, host.address);

  // Connect → first picture on the canvas, both instants taken in the page: the click event on the
  // button, and the moment the view shows its first picture. The driver's own waits (its checks
  // before clicking, its polling for the picture) are left out, and printed apart.
  const watchInPage = () => page.evaluate(() => {
    window.__clickAt = null;
    window.__pictureAt = null;
    document.addEventListener(
      "click",
      (e) => {
        if (window.__clickAt === null && e.target instanceof Element && e.target.closest("button")?.textContent?.trim() === "Bağlan") {
          window.__clickAt = Date.now();
        }
      },
      true,
    );
    new MutationObserver(() => {
      if (window.__pictureAt === null && document.querySelector('canvas.remote-canvas[data-phase="akiyor"]')) window.__pictureAt = Date.now();
    }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-phase"] });
  });
  let clickedAt = null;
  await connectPage(page, host.address, {
    beforeClick: async () => {
      await watchInPage();
      clickedAt = Date.now();
    },
  });
  const firstPicture = Date.now();
  // The painting of the first picture may finish just after the view shows it.
  await page.waitForFunction(() => window.__rynFirstPicture?.painted, null, { timeout: 5000 }).catch(() => {});
  const inPage = await page.evaluate(() => ({ click: window.__clickAt, picture: window.__pictureAt, steps: window.__rynFirstPicture ?? null }));
  // The host's start-up steps of this session, printed once its first picture has left.
  const steps = await hostStartupSteps(host);

  // Watch the block's pixel on the canvas and note when it changes brightness.
  await page.evaluate(() => {
    const c = document.querySelector("canvas.remote-canvas");
    const ctx = c.getContext("2d", { willReadFrequently: true });
    window.__seen = [];
    let last = null;
    const look = () => {
      const d = ctx.getImageData(24, 24, 1, 1).data;
      const bright = d[0] + d[1] + d[2] > 382;
      if (last !== null && bright !== last) window.__seen.push(Date.now());
      last = bright;
      setTimeout(look, 0);
    };
    look();
  });

  const pictureOut = createInterface({ input: screen.picture.stdout });
  const flipped = [];
  pictureOut.on("line", (l) => {
    const m = /^flipped (\d+)$/.exec(l);
    if (m) flipped.push(Number(m[1]));
  });
  const latencies = [];
  for (let i = 0; i < flips; i++) {
    const before = await page.evaluate(() => window.__seen.length);
    screen.picture.stdin.write("flip\n");
    const start = Date.now();
    let seenAt = null;
    while (Date.now() - start < 2000) {
      const seen = await page.evaluate((n) => (window.__seen.length > n ? window.__seen[n] : null), before);
      if (seen !== null) {
        seenAt = seen;
        break;
      }
      await sleep(2);
    }
    const drawnAt = flipped[i];
    if (seenAt !== null && drawnAt !== undefined) latencies.push(seenAt - drawnAt);
    await sleep(150);
  }
  latencies.sort((a, b) => a - b);
  const info = await page.evaluate(() => {
    const c = document.querySelector("canvas.remote-canvas");
    return `${c.width}x${c.height}`;
  });
  console.log(`canvas ${info}, ${latencies.length}/${flips} flips seen`);
  console.log(`glass-to-glass latency: p50 ${figure(latencies, 50)}, p99 ${figure(latencies, 99)} (goal p99 < 50 ms)`);
  const connectFigure = inPage.click !== null && inPage.picture !== null ? `${inPage.picture - inPage.click} ms` : "not measured";
  console.log(`connect to first picture: ${connectFigure} (goal < 300 ms); the test driver saw it after ${firstPicture - clickedAt} ms`);
  const load = `load ${loadavg().map((l) => l.toFixed(2)).join(" ")} on ${cpus().length} processors`;
  const clickToAdmission = steps?.admitted && inPage.click !== null ? `${(steps.admitted - inPage.click).toFixed(1)} ms` : "-";
  for (const line of firstPictureLines("in the browser", steps, inPage.picture, load, `; click to admission ${clickToAdmission}`)) console.log(line);
  console.log(firstPictureStepLine("in the browser", { clickAt: inPage.click, page: inPage.steps, native: viewerNativeSteps(viewer.log), host: steps }));
  await context.close();
} finally {
  await browser.close();
  await viewer.close();
  await host.close();
  await screen.close();
}
