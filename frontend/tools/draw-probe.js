// Runs in the viewer's page before the page's own script (Chromium: an init script; the program's
// window: RYN_PAGE_PROBE) and reports, as console lines "RYN_DRAW_PROBE {json}" twice a second,
// every picture drawn on the remote canvas: when (Date.now()), how long its drawing took, and
// when the marker block at (24, 24) changed between black and white.
// The page tells each picture's drawing time itself (window.__rynPainted); a page without that
// is measured by timing its 2D canvas calls on the remote canvas instead.
(() => {
  if (window.__rynDrawProbe) return;
  window.__rynDrawProbe = true;
  let draws = [];
  let seen = [];
  let last = null;
  let hooked = false;
  const remote = (c) => c instanceof HTMLCanvasElement && c.classList.contains("remote-canvas");

  // The block's brightness on the canvas now.
  function look(c) {
    const ctx = c.getContext("2d");
    if (!ctx) return;
    const d = ctx.getImageData(24, 24, 1, 1).data;
    const bright = d[0] + d[1] + d[2] > 382;
    if (last !== null && bright !== last) seen.push([Date.now(), bright ? 1 : 0]);
    last = bright;
  }

  function drawn(ms, how) {
    const c = document.querySelector("canvas.remote-canvas");
    draws.push([Date.now(), Math.round(ms * 100) / 100, c?.dataset.drawing ?? how, c ? c.width : 0, c ? c.height : 0]);
    if (c && c.width > 24 && c.height > 24) look(c);
  }

  window.__rynPainted = (ms) => {
    hooked = true;
    drawn(ms, "page");
  };

  // A page that does not tell its drawing times: its 2D calls on the remote canvas, timed.
  for (const name of ["drawImage", "putImageData"]) {
    const original = CanvasRenderingContext2D.prototype[name];
    CanvasRenderingContext2D.prototype[name] = function (...args) {
      if (hooked || !remote(this.canvas)) return original.apply(this, args);
      const start = performance.now();
      const r = original.apply(this, args);
      drawn(performance.now() - start, name);
      return r;
    };
  }

  let firstPictureTold = false;
  setInterval(() => {
    // The page's steps to its first picture (window.__rynFirstPicture), once it is painted.
    const first = window.__rynFirstPicture;
    if (!firstPictureTold && first?.painted) {
      firstPictureTold = true;
      console.log(`RYN_FIRST_PICTURE ${JSON.stringify(first)}`);
    }
    if (draws.length === 0 && seen.length === 0) return;
    console.log(`RYN_DRAW_PROBE ${JSON.stringify({ draws, seen })}`);
    draws = [];
    seen = [];
  }, 500);
})();
