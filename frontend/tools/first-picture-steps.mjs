// The host's start-up steps of one session: the loopback host program prints a line
// "first_picture admitted=… capture_ready=… …" (wall-clock milliseconds, which a page on the same
// machine shares) once the session's first picture has left. Shared by the benchmarks that time the
// first picture in a viewer.

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The steps printed after the host's first `from` lines, or null when none come within `ms`.
export async function hostStartupSteps(host, from = 0, ms = 5000) {
  for (let waited = 0; waited < ms; waited += 20) {
    const line = host.lines.slice(from).find((l) => l.startsWith("first_picture "));
    if (line) return Object.fromEntries(line.split(" ").slice(1).map((p) => p.split("=")).map(([k, v]) => [k, Number(v)]));
    await sleep(20);
  }
  return null;
}

// The figure line and the breakdown line for a picture drawn at `drawnAt` (wall-clock ms) in
// `where`; `extra` ends the breakdown (for example the time from the click to the admission).
export function firstPictureLines(where, steps, drawnAt, load, extra = "") {
  if (!steps?.admitted || drawnAt === null || drawnAt === undefined) {
    return [`admission to first picture ${where}: not measured (the host printed no start-up steps), ${load}`];
  }
  const after = (t) => (t ? `${(t - steps.admitted).toFixed(1)}` : "-");
  return [
    `admission to first picture ${where}: ${(drawnAt - steps.admitted).toFixed(1)} ms (goal < 300 ms), ${load}`,
    `  steps in ms after the admission (negative = done before it): capture ready ${after(steps.capture_ready)}, encoder open ${after(steps.encoder_open)}, ` +
      `screen read from ${after(steps.reading)}, first grab ${after(steps.first_grab)}, first encode ${after(steps.first_encode)}, ` +
      `first frame sent ${after(steps.first_sent)}, first picture drawn ${after(drawnAt)}${extra}`,
  ];
}

// The viewer program's own steps, from its standard error (printed when RYN_FIRST_PICTURE_STEPS is
// set): "first_picture_viewer record=MS handed=MS", or null while it has not printed them.
export function viewerNativeSteps(lines) {
  const line = [...lines].reverse().find((l) => l.startsWith("first_picture_viewer "));
  if (!line) return null;
  return Object.fromEntries(line.split(" ").slice(1).map((p) => p.split("=")).map(([k, v]) => [k, Number(v)]));
}

// Every step from the click (or, without one, the connect command) to the first painted picture,
// in ms after it, in the order they happen, and the largest gap between two that follow each other.
// `page` is the page's record (window.__rynFirstPicture), `native` the viewer's (viewerNativeSteps),
// `host` the host's (hostStartupSteps); all share the machine's wall clock.
export function firstPictureStepLine(where, { clickAt = null, page = null, native = null, host = null }) {
  const origin = clickAt ?? page?.sent;
  if (!origin) return `steps from the click to the first picture ${where}: not measured`;
  const steps = [
    ["command sent", page?.sent],
    ["host admitted", host?.admitted],
    ["admission answered in the page", page?.admitted],
    ["host's first frame sent", host?.first_sent],
    ["first video record received", native?.record],
    ["handed to the page", native?.handed],
    ["poll reply in the page", page?.polled],
    ["decoder configured", page?.configured],
    ["first picture decoded", page?.decoded],
    ["first picture painted", page?.painted],
  ];
  const shown = steps.map(([name, t]) => `${name} ${t ? (t - origin).toFixed(0) : "-"}`).join(", ");
  const known = steps.filter(([, t]) => t).sort((a, b) => a[1] - b[1]);
  let largest = null;
  let previous = ["click", origin];
  for (const step of known) {
    const gap = step[1] - previous[1];
    if (!largest || gap > largest.gap) largest = { gap, from: previous[0], to: step[0] };
    previous = step;
  }
  const total = page?.painted ? `${(page.painted - origin).toFixed(0)} ms` : "not measured";
  const big = largest ? `; largest step ${largest.from} → ${largest.to}: ${largest.gap.toFixed(0)} ms` : "";
  return `click to first painted picture ${where}: ${total} (goal < 300 ms); steps in ms after the click: ${shown}${big}`;
}
