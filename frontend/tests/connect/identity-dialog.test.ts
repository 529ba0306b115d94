import { describe, expect, test } from "vitest";
import { identityDialogKind } from "../../src/connect/IdentityDialog";
import type { CommandErrorRecord } from "../../src/bridge/types";

const presented: CommandErrorRecord = {
  kind: "unknown_host",
  message: "",
  deviceId: "123456789",
  fingerprint: "ab".repeat(32),
  fingerprintDisplay: "ABABABAB ABABABAB ABABABAB ABABABAB",
  addr: "",
  viaInternet: true,
};

describe("identity dialog choice", () => {
  test.each<[string, Partial<CommandErrorRecord>, "changed" | "first"]>([
    ["a first contact", {}, "first"],
    ["a first contact whose number no stored host shares", { deviceIdSharedWithKnownHost: false }, "first"],
    ["a changed key", { kind: "host_key_changed", knownFingerprint: "cd".repeat(32), knownDeviceId: "123456789" }, "changed"],
    ["a key sharing a stored host's number", { kind: "host_key_changed", deviceIdSharedWithKnownHost: true }, "changed"],
    ["a key sharing a stored host's number, asked as a first contact", { deviceIdSharedWithKnownHost: true }, "changed"],
  ])("%s", (_name, change, expected) => {
    expect(identityDialogKind({ ...presented, ...change })).toBe(expected);
  });
});
