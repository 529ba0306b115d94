// A settings record as `settings_get` answers it, for the pages' browser tests.
export const FP = (c) => c.repeat(64);
export const device = (c, label = null) => ({
  fingerprint_hex: FP(c),
  fingerprint_display: `${c.toUpperCase().repeat(8)} ${c.toUpperCase().repeat(8)} ${c.toUpperCase().repeat(8)} ${c.toUpperCase().repeat(8)}`,
  device_id: "123456789",
  label,
});

export const settingsView = (over = {}) => ({
  port: 47624,
  host_name: "masa",
  viewer_name: "ali",
  pin_enabled: false,
  pin_unreadable: false,
  monitor_index: 0,
  quality: "balanced",
  file_sharing: false,
  share_dir: null,
  share_dir_default: "/home/ali/İndirilenler/Molvenia Paylaşım",
  bind_addr: null,
  allowlist_enabled: false,
  allowed_devices: [],
  blocked_devices: [],
  internet_enabled: false,
  rendezvous_server: "baglanti.ornek.com.tr:47625",
  rendezvous_fingerprint: FP("e"),
  rendezvous_custom: false,
  internet_configured: true,
  needs_review: false,
  ...over,
});

