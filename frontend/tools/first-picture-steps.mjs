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
