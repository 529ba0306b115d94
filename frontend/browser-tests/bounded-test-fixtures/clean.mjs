// Closes what it opened: the file ends as soon as its tests do.
import { after, before, describe, test } from "../bounded-test.mjs";
import { createServer } from "node:net";

let server;
before(() => new Promise((resolve) => (server = createServer().listen(0, "127.0.0.1", resolve))));
after(() => new Promise((resolve) => server.close(resolve)));
describe("clean", () => {
  test("passes", () => {});
});
