// Passes, but leaves a listening server behind: nothing else would ever end the process.
import { describe, test } from "../bounded-test.mjs";
import { createServer } from "node:net";

describe("held open", () => {
  test("passes and leaves a server listening", async () => {
    await new Promise((resolve) => createServer().listen(0, "127.0.0.1", resolve));
  });
});
