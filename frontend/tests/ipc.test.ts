import { afterEach, describe, expect, test } from "vitest";
import { asBytes, commands, IpcError, normalizeError, setTransport } from "../src/bridge/ipc";
import type { Transport } from "../src/bridge/transport";

function recording(answer: (name: string, args: Record<string, unknown>) => Promise<unknown>) {
  const calls: { name: string; args: Record<string, unknown> }[] = [];
  const t: Transport = {
    invoke: (name, args) => {
      calls.push({ name, args });
      return answer(name, args);
    },
    listen: async () => () => {},
  };
  setTransport(t);
  return calls;
}

afterEach(() => setTransport(null));

describe("rejection normalisation", () => {
  test("a plain string from the shell becomes kind internal with that text", () => {
    const e = normalizeError("argüman eksik: approve");
    expect(e).toBeInstanceOf(IpcError);
    expect(e.kind).toBe("internal");
    expect(e.message).toBe("argüman eksik: approve");
  });

  test("a numeric kind becomes internal and the other members stay in detail", () => {
    const e = normalizeError({ kind: 7, message: "olmadı", technical: "ayrıntı", deviceId: "123456789" });
    expect(e.kind).toBe("internal");
    expect(e.message).toBe("olmadı");
    expect(e.detail.technical).toBe("ayrıntı");
    expect(e.detail.deviceId).toBe("123456789");
  });

  test("an object without message falls to its default string form", () => {
    const e = normalizeError({ kind: "busy" });
    expect(e.kind).toBe("internal");
    expect(e.message).toBe("[object Object]");
  });

  test("a non-string message is turned into text and a command error is kept as it is", () => {
    expect(normalizeError({ kind: "x", message: 12 }).message).toBe("12");
    const original = new IpcError({ kind: "busy", message: "meşgul" });
    expect(normalizeError(original)).toBe(original);
    expect(normalizeError(null).message).toBe("null");
  });
});

describe("command methods", () => {
  test("send the specified argument objects with their defaults", async () => {
    const calls = recording(async () => null);
    await commands.viewerConnect("123456789", "123456");
    await commands.hostStart();
    await commands.ftList();
    await commands.auditTail();
    await commands.deviceRuleSet("ab", "blocked");
    await commands.hostDisconnectSession();
    await commands.updateCheck();
    await commands.updateInstall();
    await commands.deviceInfo();
    expect(calls).toEqual([
      { name: "viewer_connect", args: { target: "123456789", pinCode: "123456", acceptFingerprint: null } },
      { name: "host_start", args: { port: null } },
      { name: "ft_list", args: { path: null } },
      { name: "audit_tail", args: { n: 50 } },
      { name: "device_rule_set", args: { fingerprintHex: "ab", list: "blocked", label: null } },
      { name: "host_disconnect_session", args: { sessionId: null } },
      { name: "update_check", args: { download: true } },
      { name: "update_install", args: { force: false } },
      { name: "device_info", args: {} },
    ]);
  });

  test("wrapped methods reject with a command error; the video poll passes the raw value", async () => {
    recording(async () => {
      throw { kind: "busy", message: "Başka bir bağlantı kuruluyor." };
    });
    await expect(commands.viewerConnect("x", null)).rejects.toMatchObject({ name: "IpcError", kind: "busy" });
    const raw = { weird: true };
    recording(async () => {
      throw raw;
    });
    await expect(commands.pollVideo()).rejects.toBe(raw);
  });

  test("the video reply is read as bytes from every form a transport carries", () => {
    expect(Array.from(asBytes([0xb2, 1, 2]))).toEqual([0xb2, 1, 2]);
    expect(Array.from(asBytes(new Uint8Array([1, 2]).buffer))).toEqual([1, 2]);
    expect(asBytes(null).length).toBe(0);
  });
});
