// A test whose wait never ends (a page that never loads, a program that never answers).
import { describe, test } from "../bounded-test.mjs";

describe("hanging", () => {
  test("waits for ever", () => new Promise((resolve) => setTimeout(resolve, 2 ** 31 - 1)));
});
