import { describe, expect, test } from "vitest";
import { closeQuestionText } from "../../src/frame/closeQuestion";
import type { HostSession } from "../../src/bridge/types";

const session = (over: Partial<HostSession> = {}): HostSession => ({
  session_id: 7,
  device_id: "222333444",
  fingerprint_display: "EEEEEEEE",
  fingerprint_hex: "e".repeat(64),
  addr: "192.168.1.30:50001",
  viewer_name: "Ayşe",
  started_at: 0,
  via_relay: false,
  ...over,
});

describe("the close question", () => {
  // Closing ends the session this computer views, and the one a viewer has with it: the question
  // names what ends, and who is connected to this computer.
  test.each([
    ["viewer_session", session(), "Açık bir uzak bağlantınız var. Uygulamayı kapatırsanız bağlantı sona erer."],
    ["an unknown reason", null, "Açık bir uzak bağlantınız var. Uygulamayı kapatırsanız bağlantı sona erer."],
    ["host_session", session(), "Ayşe (222 333 444) şu anda bu bilgisayara bağlı. Uygulamayı kapatırsanız bağlantısı kesilir ve ekran paylaşımı kapanır."],
    ["host_session", session({ viewer_name: null }), "222 333 444 şu anda bu bilgisayara bağlı. Uygulamayı kapatırsanız bağlantısı kesilir ve ekran paylaşımı kapanır."],
    ["host_session", null, "Bir kişi şu anda bu bilgisayara bağlı. Uygulamayı kapatırsanız bağlantısı kesilir ve ekran paylaşımı kapanır."],
    [
      "viewer_and_host_session",
      session(),
      "Açık bir uzak bağlantınız var ve Ayşe (222 333 444) şu anda bu bilgisayara bağlı. Uygulamayı kapatırsanız iki bağlantı da sona erer ve ekran paylaşımı kapanır.",
    ],
  ] as const)("%s", (reason, host, text) => {
    expect(closeQuestionText(reason, host)).toBe(text);
  });
});
