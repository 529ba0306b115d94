import type { ConsentRequest } from "../bridge/types";
import { Badge } from "../components";
import { cleanText, formatDeviceId } from "../text/format";

// Who asks to connect (as they name themselves, their number, from where, their fingerprint) and
// what approving lets them do.
export function ConsentDetails({ request }: { request: ConsentRequest }) {
  const name = cleanText(request.viewer_name ?? "", 64);
  return (
    <>
      <div className="consent-card">
        <div className="consent-name" title={name || undefined}>
          {name || "Ad bildirmedi"}
        </div>
        <div className="consent-device">{request.device_id ? formatDeviceId(request.device_id) : "Numara bilinmiyor"}</div>
        {request.known ? <Badge tone="ok">Daha önce onayladınız</Badge> : <Badge tone="warn">İlk kez bağlanıyor</Badge>}
        <p className="consent-note">Adı karşı taraf yazar; doğrulanmış bilgi değildir.</p>
        <dl className="consent-rows">
          <dt>Nereden</dt>
          <dd>{request.via_relay ? "İnternet aktarıcısı üzerinden" : request.addr}</dd>
          <dt>Parmak izi</dt>
          <dd className="mono">{request.fingerprint_display}</dd>
        </dl>
      </div>
      <div className="consent-allows">
        <div>Onaylarsanız karşı taraf:</div>
        <ul>
          <li>Ekranınızı görür.</li>
          <li>Farenizi ve klavyenizi kullanır.</li>
          {request.file_sharing ? (
            <li>Paylaşım klasörünüzdeki dosyaları alabilir ve o klasöre dosya gönderebilir.</li>
          ) : (
            <li className="dimmed">Dosya paylaşımı kapalı; dosyalarınıza erişemez.</li>
          )}
        </ul>
        <p className="consent-note">
          Parmak izini karşı tarafın size söylediğiyle karşılaştırabilirsiniz. Bağlantıyı istediğiniz an kesebilirsiniz.
        </p>
      </div>
    </>
  );
}
