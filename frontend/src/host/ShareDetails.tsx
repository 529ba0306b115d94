import { useFrame } from "../frame/FrameContext";
import { Button, Card, CopyButton, SectionHeading } from "../components";
import { cleanText } from "../text/format";
import { addressText } from "./hostStatus";

export function ShareDetails() {
  const { device, hostState, internetState, settings, openSettings } = useFrame();
  if (!device) return <Card className="share-details" />;
  const running = Boolean(hostState?.running);
  const s = (settings ?? {}) as { pin_enabled?: unknown; file_sharing?: unknown };
  const pinEnabled = running ? hostState!.pin_enabled : typeof s.pin_enabled === "boolean" ? s.pin_enabled : device.pin_enabled;
  const fileSharing = running ? hostState!.file_sharing : s.file_sharing === true;
  const internet = hostState?.internet ?? internetState;
  const publicAddr = running && internet && internet.state === "registered" && internet.public_addr ? internet.public_addr : null;
  const addresses = running ? hostState!.addresses ?? [] : [];
  const shown = addresses.slice(0, 4);
  return (
    <Card className="share-details">
      <SectionHeading>Paylaşım ayrıntıları</SectionHeading>
      <dl className="details-list">
        <div className="details-row">
          <dt>Erişim kodu</dt>
          <dd>{pinEnabled ? "Açık" : "Kapalı"}</dd>
          <Button size="sm" variant="ghost" onClick={() => openSettings("guvenlik")}>
            Değiştir
          </Button>
        </div>
        <div className="details-row">
          <dt>Dosya paylaşımı</dt>
          <dd>{fileSharing ? "Açık" : "Kapalı"}</dd>
          <Button size="sm" variant="ghost" onClick={() => openSettings("dosya")}>
            Değiştir
          </Button>
        </div>
        <div className="details-row">
          <dt>Parmak izi</dt>
          <dd className="mono selectable">{device.fingerprint_display}</dd>
          <CopyButton text={device.fingerprint_hex} label="Parmak izinin tamamını kopyala" />
        </div>
        {publicAddr ? (
          <div className="details-row">
            <dt>İnternet adresi</dt>
            <dd className="mono">{publicAddr}</dd>
            <CopyButton text={publicAddr} label="İnternet adresini kopyala" />
          </div>
        ) : null}
        {shown.map((a, i) => {
          const text = addressText(a.ip, hostState!.port);
          const adapter = cleanText(a.name ?? "", 32);
          return (
            <div className="details-row" key={`${a.ip}-${i}`}>
              <dt className={i === 0 ? undefined : "sr-only"}>Yerel ağ adresi</dt>
              <dd>
                {adapter ? <span className="muted">{adapter} </span> : null}
                <span className="mono">{text}</span>
              </dd>
              <CopyButton text={text} label={`${text} adresini kopyala`} />
            </div>
          );
        })}
      </dl>
      {addresses.length > 4 ? <p className="muted">{`ve ${addresses.length - 4} adres daha`}</p> : null}
      <p className="small muted">
        Her bağlantı için önce onayınız istenir. Parmak izi, karşı tarafın doğru bilgisayara bağlandığını denetlemesi içindir.
        {running ? "" : " Yerel ağ adresleri paylaşım açıkken görünür."}
      </p>
    </Card>
  );
}
