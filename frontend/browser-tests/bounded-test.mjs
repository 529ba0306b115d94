// node's test runner as every browser test file uses it, with its bounds kept by the files themselves
// so they hold on any node that runs them (Debian 12's is 18, whose runner has neither
// --test-timeout nor --test-force-exit):
// - each test and each hook is cancelled after RYN_TEST_TIMEOUT_S seconds (300), unless it names
//   its own time-out;
// - once the file's last top-level `after` hook has ended, the process has GRACE_MS
//   (RYN_TEST_EXIT_GRACE_S, 10 s) to end by itself; one still held open then (a server, a child program or a socket a test left behind)
//   is ended with a failure that names what held it, instead of hanging until the file's outer
//   bound in scripts/test-frontend.sh.
import * as nodeTest from "node:test";

export const TEST_TIMEOUT_MS = Number(process.env.RYN_TEST_TIMEOUT_S || 300) * 1000;
export const GRACE_MS = Number(process.env.RYN_TEST_EXIT_GRACE_S || 10) * 1000;

let exitTimer = null;
function disarm() {
  if (exitTimer) clearTimeout(exitTimer);
  exitTimer = null;
}
function arm() {
  disarm();
  exitTimer = setTimeout(() => {
    const holders = process.getActiveResourcesInfo();
    console.error(
      `${process.argv[1]}: the tests are over, yet the process is still held open ` +
        `${GRACE_MS / 1000} s later by: ${holders.join(", ") || "(nothing node names)"}; ending it as a failure`,
    );
    process.exit(1);
  }, GRACE_MS);
  // The timer itself never keeps the process: a file whose tests leave nothing open ends at once.
  exitTimer.unref();
}

// How deep in describe() callbacks the file is while it registers its tests: a hook registered at
// depth 0 belongs to the file as a whole.
let depth = 0;

function withTimeout(options) {
  return { timeout: TEST_TIMEOUT_MS, ...options };
}

// test([name][, options][, fn]) with the default time-out added to its options.
export function test(...args) {
  const at = args.findIndex((a) => typeof a === "object" && a !== null);
  if (at >= 0) args[at] = withTimeout(args[at]);
  else {
    const fnAt = args.findIndex((a) => typeof a === "function");
    args.splice(fnAt < 0 ? args.length : fnAt, 0, withTimeout({}));
  }
  return nodeTest.test(...args);
}

export function describe(...args) {
  const fnAt = args.findIndex((a) => typeof a === "function");
  if (fnAt >= 0) {
    const fn = args[fnAt];
    args[fnAt] = function (...inner) {
      depth++;
      try {
        return fn.apply(this, inner);
      } finally {
        depth--;
      }
    };
  }
  return nodeTest.describe(...args);
}

export function before(fn, options) {
  return nodeTest.before(fn, withTimeout(options));
}

export function after(fn, options) {
  if (depth > 0) return nodeTest.after(fn, withTimeout(options));
  return nodeTest.after(async function (...inner) {
    disarm();
    try {
      return await fn.apply(this, inner);
    } finally {
      arm();
    }
  }, withTimeout(options));
}

// A file with no top-level `after` of its own is bounded too: this one runs first of them all.
nodeTest.after(arm);
