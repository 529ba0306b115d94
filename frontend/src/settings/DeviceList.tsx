import { IconButton, Icon } from "../components";
import { cleanText, formatDeviceId } from "../text/format";
import type { DeviceRule, DeviceRuleView } from "./form";

// One list of devices as the form holds it; saved entries are matched by
// fingerprint to show their device number and display fingerprint.
export function DeviceList({
  rules,
  saved,
  emptyText,
  onRemove,
  label,
}: {
  rules: DeviceRule[];
  saved: DeviceRuleView[];
  emptyText: string;
  onRemove: (fingerprint: string) => void;
  label: string;
}) {
  if (rules.length === 0) return <p className="settings-empty">{emptyText}</p>;
  return (
    <ul className="device-list" aria-label={label}>
      {rules.map((r) => {
        const match = saved.find((s) => s.fingerprint_hex === r.fingerprint_hex);
        const shownLabel = cleanText(r.label ?? "", 40);
        const number = match?.device_id ? formatDeviceId(match.device_id) : "";
        const title = shownLabel || number || "Adsız cihaz";
        const sub =
          (shownLabel && number ? `${number} · ` : "") +
          (match ? match.fingerprint_display : `${r.fingerprint_hex.slice(0, 16)}…`);
        return (
          <li key={r.fingerprint_hex} className="device-row">
            <div className="device-text">
              <div className="device-title">{title}</div>
              <div className="device-sub mono">{sub}</div>
            </div>
            <IconButton label={`${shownLabel || "Cihazı"} listeden çıkar`} size="sm" onClick={() => onRemove(r.fingerprint_hex)}>
              <Icon name="close" />
            </IconButton>
          </li>
        );
      })}
    </ul>
  );
}
