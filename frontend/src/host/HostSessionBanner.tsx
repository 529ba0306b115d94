import { useEffect, useState } from "react";
import { commands, normalizeError } from "../bridge/ipc";
import { useFrame } from "../frame/FrameContext";
import { Button } from "../components";
import { cleanText, formatClock, formatDeviceId, formatDuration } from "../text/format";

export function HostSessionBanner() {
  const { hostState } = useFrame();
  const session = hostState && hostState.running ? hostState.session : null;
  if (!session) return null;
  return <Banner key={session.session_id} />;
}

function Banner() {
  const { hostState } = useFrame();
  const session = hostState!.session!;
  const [now, setNow] = useState(() => Date.now());
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    const t = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(t);
  }, []);

  const name = cleanText(session.viewer_name ?? "", 40);
  const number = formatDeviceId(session.device_id);
  const origin = session.via_relay ? "internet aktarıcısı üzerinden" : session.addr ? `${session.addr} adresinden` : "doğrudan";
  const elapsed = formatDuration(now - session.started_at);
  const second =
    (name ? `${number} · ` : "") +
    origin +
    (hostState!.file_sharing ? " · dosya paylaşımı açık" : "") +
    ` · başlangıç ${formatClock(session.started_at)}, süre ${elapsed}`;

  const disconnect = async () => {
    setBusy(true);
    setError(null);
    try {
      await commands.hostDisconnectSession(session.session_id);
    } catch (e) {
      setError(normalizeError(e).message || "Bağlantı kesilemedi.");
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="host-banner" role="region" aria-label="Uzaktan kullanım uyarısı" title={`Parmak izi: ${session.fingerprint_display}`}>
      <span className="status-dot tone-busy host-banner-dot" aria-hidden="true" />
      <div className="host-banner-text">
        <div className="host-banner-first">
          <span aria-hidden="true">{(name || number) + " bu bilgisayarı kullanıyor"}</span>
          <span className="sr-only">
            {`Bu bilgisayar şu anda uzaktan kullanılıyor: ${name || "ad bildirmeyen bir cihaz"}, cihaz numarası ${number}`}
          </span>
        </div>
        <div className="host-banner-second">
          {second}
          <span className="sr-only">{`. Parmak izi ${session.fingerprint_display}`}</span>
        </div>
        {error ? (
          <div className="host-banner-error" role="alert">
            {error}
          </div>
        ) : null}
      </div>
      <Button variant="danger" size="sm" disabled={busy} onClick={disconnect}>
        {busy ? "Kesiliyor…" : "Bağlantıyı kes"}
      </Button>
    </section>
  );
}
