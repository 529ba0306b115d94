import { describe, expect, test } from "vitest";
import { GENERAL_HINT, parseTarget } from "../src/connect/target";

describe("target parser", () => {
  test.each([
    ["123 456 789", "device_id", "123456789", "Cihaz numarası: 123 456 789"],
    ["123-456-789", "device_id", "123456789", "Cihaz numarası: 123 456 789"],
    [" 123456789 ", "device_id", "123456789", "Cihaz numarası: 123 456 789"],
    ["12345678", "invalid", "12345678", "Cihaz numarası 9 hanelidir; 8 hane yazdınız."],
    ["192.168.1.20", "address", "192.168.1.20", "Adres"],
    ["192.168.1.20:65535", "address", "192.168.1.20:65535", "Adres"],
    ["192.168.1.256", "invalid", "192.168.1.256", "Adres eksik ya da hatalı görünüyor. Örnek: 192.168.1.20"],
    ["192.168.1.20:0", "invalid", "192.168.1.20:0", "“0” geçerli bir bağlantı noktası değil: 1 ile 65535 arasında bir sayı olmalı."],
    ["127.0.0.1:99999", "invalid", "127.0.0.1:99999", "“99999” geçerli bir bağlantı noktası değil: 1 ile 65535 arasında bir sayı olmalı."],
    ["127.0.0.1:", "invalid", "127.0.0.1:", "“:” işaretinden sonra bağlantı noktası eksik: 1 ile 65535 arasında bir sayı olmalı."],
    [":0", "invalid", ":0", "Adres eksik; “0” geçerli bir bağlantı noktası değil: 1 ile 65535 arasında bir sayı olmalı."],
    [":47624", "invalid", ":47624", "Adres eksik ya da hatalı görünüyor. Örnek: 192.168.1.20"],
    ["http://127.0.0.1", "address", "127.0.0.1", "Bağlantıdaki adres kullanılacak: 127.0.0.1"],
    ["https://kullanici@192.168.1.20:8443/yol?a=1", "address", "192.168.1.20:8443", "Bağlantıdaki adres kullanılacak: 192.168.1.20:8443"],
    ["http://[fe80::1]:47624/", "address", "[fe80::1]:47624", "Bağlantıdaki adres kullanılacak: [fe80::1]:47624"],
    ["HTTP://masa.ofis/", "name", "masa.ofis", "Bağlantıdaki adres kullanılacak: masa.ofis"],
    ["http://127.0.0.1:99999", "invalid", "http://127.0.0.1:99999", "“99999” geçerli bir bağlantı noktası değil: 1 ile 65535 arasında bir sayı olmalı."],
    ["http://123456789", "invalid", "http://123456789", "Adresi “http://” olmadan yazın. Örnek: 192.168.1.20"],
    ["http://", "invalid", "http://", "Adresi “http://” olmadan yazın. Örnek: 192.168.1.20"],
    ["192.168.1", "invalid", "192.168.1", "Adres eksik ya da hatalı görünüyor. Örnek: 192.168.1.20"],
    ["[fe80::1]", "address", "[fe80::1]", "Adres"],
    ["[fe80::1%12]:47624", "address", "[fe80::1%12]:47624", "Adres"],
    ["[fe80]", "invalid", "[fe80]", "Adres anlaşılamadı. Örnek: [fe80::1]:47624"],
    ["[fe80::1]:70000", "invalid", "[fe80::1]:70000", "“70000” geçerli bir bağlantı noktası değil: 1 ile 65535 arasında bir sayı olmalı."],
    ["fe80::1", "address", "fe80::1", "Adres"],
    ["masa-1", "name", "masa-1", "Bilgisayar adı: masa-1"],
    ["-masa", "invalid", "-masa", GENERAL_HINT],
    ["masa.ofis:8080", "name", "masa.ofis:8080", "Bilgisayar adı: masa.ofis"],
    ["masa:0", "invalid", "masa:0", "“0” geçerli bir bağlantı noktası değil: 1 ile 65535 arasında bir sayı olmalı."],
    ["masa:abc", "invalid", "masa:abc", "“abc” geçerli bir bağlantı noktası değil: 1 ile 65535 arasında bir sayı olmalı."],
    ["çalışma_odası", "name", "çalışma_odası", "Bilgisayar adı: çalışma_odası"],
    ["masa-", "invalid", "masa-", GENERAL_HINT],
    ["a b", "invalid", "a b", GENERAL_HINT],
  ])("%j", (input, kind, value, hint) => {
    expect(parseTarget(input)).toEqual({ kind, value, hint });
  });

  test("empty and over-long texts", () => {
    expect(parseTarget("   ")).toEqual({ kind: "empty", value: "", hint: GENERAL_HINT });
    expect(parseTarget("a".repeat(261))).toMatchObject({ kind: "invalid", hint: "Yazdığınız metin çok uzun." });
    expect(parseTarget("a".repeat(260)).kind).toBe("name");
  });
});
