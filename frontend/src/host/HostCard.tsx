import { useFrame } from "../frame/FrameContext";
import { Alert, Badge, Button, CopyButton, LargeNumber, Spinner, StatusDot, Switch } from "../components";
import { cleanText, formatDeviceId } from "../text/format";
import { hostBadge, hostStatusLine } from "./hostStatus";

export function HostCard() {
  const frame = useFrame();
  const { device, hostState, internetState, appStatus, host } = frame;
  if (!device) return null;
  const running = Boolean(hostState?.running);
  const starting = Boolean(hostState?.starting);
  const badge = hostBadge(hostState);
  const status = hostStatusLine(hostState, internetState);
  const name = cleanText(device.host_name ?? "", 64);
  const err = host.startError;
  const captureUnsupported = appStatus && (appStatus as { capture_supported?: unknown }).capture_supported === false;
  const captureMessage = (appStatus as { capture_message?: unknown } | null)?.capture_message;
  return (
    <section className="host-card" aria-labelledby="host-card-title">
      <h2 id="host-card-title">Bu bilgisayar</h2>
      <div className="host-number-label">Bu bilgisayarın numarası</div>
      <div className="host-number-row">
        <LargeNumber value={formatDeviceId(device.device_id)} />
        <CopyButton text={device.device_id} label="Numarayı kopyala" />
      </div>
      <div className="host-name" title={device.host_name || undefined}>
        {name || "Adsız bilgisayar"}
      </div>
      <div className="host-switch-row">
        <Switch
          id="share-switch"
          checked={running || starting}
          disabled={host.busy || starting}
          onChange={(on) => void host.toggle(on)}
          label="Ekran paylaşımı"
        />
        <label htmlFor="share-switch" className="host-switch-label">
          Ekran paylaşımı
        </label>
        <Badge tone={badge.tone}>
          {badge.spinner ? <Spinner /> : null}
          {badge.pulse ? <StatusDot tone="busy" /> : null}
          <span className="badge-text">{badge.text}</span>
        </Badge>
      </div>
      <div className={`host-status tone-${status.tone}`} role="status" aria-live="polite">
        {status.tone === "warn" || status.tone === "err" ? <StatusDot tone={status.tone} /> : null}
        <span>{status.text}</span>
      </div>
      {err ? (
        <Alert
          tone="err"
          title={err.stopping ? "Paylaşım kapatılamadı" : "Paylaşım açılamadı"}
          onClose={host.clearStartError}
          actions={
            err.kind === "settings_review" || err.kind === "pin_unreadable" ? (
              <Button size="sm" onClick={() => frame.openSettings("guvenlik")}>
                Ayarları aç
              </Button>
            ) : undefined
          }
        >
          {err.message}
        </Alert>
      ) : null}
      {!err && !running && captureUnsupported && typeof captureMessage === "string" && captureMessage ? (
        <Alert tone="warn">{captureMessage}</Alert>
      ) : null}
      {hostState?.notice ? <Alert tone="warn">{hostState.notice}</Alert> : null}
      {running && hostState?.capture?.message ? (
        <Alert tone={hostState.capture.state === "failed" ? "err" : "warn"}>{hostState.capture.message}</Alert>
      ) : null}
      {running && hostState?.input_notice?.message ? <Alert tone="warn">{hostState.input_notice.message}</Alert> : null}
    </section>
  );
}
