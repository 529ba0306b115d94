// The bounds every browser test file keeps by itself (bounded-test.mjs), on whatever node runs the
// tests: each fixture file runs under node's test runner as scripts/test-frontend.sh runs a file,
// with short bounds, and must end in time with the right status.
import { describe, test } from "./bounded-test.mjs";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";

const fixture = (name) => new URL(`./bounded-test-fixtures/${name}.mjs`, import.meta.url).pathname;

// Runs one fixture file; a file still running after `killAfterMs` is killed and reported as such.
function runFile(name, killAfterMs = 30_000) {
  return new Promise((resolve) => {
    const started = Date.now();
    // (Without NODE_TEST_CONTEXT, which this file's own runner set: the fixture is a run of its own.)
    const { NODE_TEST_CONTEXT, ...env } = process.env;
    const child = spawn(process.execPath, ["--test", fixture(name)], {
      env: { ...env, RYN_TEST_TIMEOUT_S: "1", RYN_TEST_EXIT_GRACE_S: "2" },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let output = "";
    child.stdout.on("data", (d) => (output += d));
    child.stderr.on("data", (d) => (output += d));
    const killer = setTimeout(() => child.kill("SIGKILL"), killAfterMs);
    child.on("close", (code, signal) => {
      clearTimeout(killer);
      resolve({ code, signal, output, seconds: (Date.now() - started) / 1000 });
    });
  });
}

describe("a browser test file's own bounds", { concurrency: true }, () => {
  for (const { name, passes, within, says } of [
    // Neither held nor cancelled by the bounds: the exit timer never holds a process. (No bound on
    // its time: how long node takes to start and load a file is the machine's business.)
    { name: "clean", passes: true },
    // Its test passed, yet the server it left would hold the file for ever: ended after the grace.
    { name: "held-open", passes: false, within: 8, says: /still held open .* by: .*TCPServerWrap/ },
    // The test is cancelled at its time-out (1 s), and its pending timer does not hold the file.
    { name: "hanging", passes: false, within: 9, says: /timed out after 1000ms/ },
  ]) {
    const how = within ? `fails within ${within} s` : "passes, neither held open nor cancelled";
    test(`${name}: ${how}`, async () => {
      const r = await runFile(name);
      assert.equal(r.signal, null, `${name} did not end by itself:\n${r.output}`);
      assert.equal(r.code === 0, passes, `${name} ended with ${r.code}:\n${r.output}`);
      if (within) assert.ok(r.seconds < within, `${name} took ${r.seconds} s:\n${r.output}`);
      if (says) assert.match(r.output, says);
      if (passes) {
        assert.doesNotMatch(r.output, /held open/, `${name} was held open:\n${r.output}`);
        // The runner's closing count ("cancelled 0") is the only mention of a cancellation allowed.
        const cancelled = r.output.match(/^.*cancel.*$/gim) ?? [];
        assert.deepEqual(cancelled.map((l) => l.replace(/^\W*/, "")), ["cancelled 0"], `${name}:\n${r.output}`);
      }
    });
  }
});
