import { connectTarget, filterHosts, shownName } from "../../src/knownHosts/knownHosts";
import type { KnownHostView } from "../../src/bridge/types";

const host = (over: Partial<KnownHostView>): KnownHostView => ({
  device_id: null,
  fingerprint_hex: "a".repeat(64),
  fingerprint_display: "AAAAAAAA AAAAAAAA AAAAAAAA AAAAAAAA",
  last_addr: "",
  host_name: null,
  ...over,
});

describe("known hosts", () => {
  it("connects by device number first, then by the last address, else not at all", () => {
    expect(connectTarget(host({ device_id: "123456789", last_addr: "10.0.0.1:47624" }))).toBe("123456789");
    expect(connectTarget(host({ device_id: "12345", last_addr: " 10.0.0.1 " }))).toBe(" 10.0.0.1 ");
    expect(connectTarget(host({ last_addr: "   " }))).toBeNull();
  });

  it("names a host of only control characters Adsız bilgisayar", () => {
    expect(shownName(host({ host_name: "\u0001\u0002" }))).toBe("Adsız bilgisayar");
    expect(shownName(host({ host_name: "x".repeat(60) }))).toBe("x".repeat(48) + "…");
  });

  it("finds by name, address or a digit run of the device number", () => {
    const hs = [
      host({ fingerprint_hex: "1", host_name: "IŞIL'ın masası", device_id: "111222333" }),
      host({ fingerprint_hex: "2", last_addr: "192.168.1.20", device_id: "123456789" }),
      host({ fingerprint_hex: "3", device_id: "999456789" }),
    ];
    expect(filterHosts(hs, "ışıl").map((h) => h.fingerprint_hex)).toEqual(["1"]);
    expect(filterHosts(hs, "168.1").map((h) => h.fingerprint_hex)).toEqual(["2"]);
    expect(filterHosts(hs, "456 789").map((h) => h.fingerprint_hex)).toEqual(["2", "3"]);
    expect(filterHosts(hs, "234-56").map((h) => h.fingerprint_hex)).toEqual(["2"]);
    expect(filterHosts(hs, "  ").length).toBe(3);
  });
});
