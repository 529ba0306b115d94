// The demo's race against a time-out (tools/first-or-timeout.mjs) must let node end as soon as
// the work is done: run in a node of its own, which has to end long before the 30 s time-out.
import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";

const helper = fileURLToPath(new URL("../../tools/first-or-timeout.mjs", import.meta.url));

function runNode(script: string) {
  const started = Date.now();
  const r = spawnSync(process.execPath, ["--input-type=module", "-e", script], {
    encoding: "utf8",
    // Past this the helper has held node open: the run is stopped and the test fails.
    timeout: 20000,
  });
  return { ...r, seconds: (Date.now() - started) / 1000 };
}

describe("firstOrTimeout", () => {
  it("answers the first settled promise, or the time-out's value, and never holds node after", () => {
    const r = runNode(`
      import { firstOrTimeout } from ${JSON.stringify(helper)};
      const never = new Promise(() => {});
      console.log(await firstOrTimeout([never, Promise.resolve("done")], 30000, "late"));
      console.log(await firstOrTimeout([never, new Promise((r) => setTimeout(() => r("later"), 200))], 30000, "late"));
      console.log(await firstOrTimeout([never], 50, "late"));
      console.log(await firstOrTimeout([Promise.reject(new Error("failed")), never], 30000, "late").catch((e) => e.message));
    `);
    expect(r.error).toBeUndefined();
    expect(r.stderr).toBe("");
    expect(r.stdout.trim().split("\n")).toEqual(["done", "later", "late", "failed"]);
    expect(r.status).toBe(0);
    // Node itself takes a fraction of a second; a pending 30 s timer would take the rest.
    expect(r.seconds).toBeLessThan(15);
  });
});
