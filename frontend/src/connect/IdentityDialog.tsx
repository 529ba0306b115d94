import { useEffect, useState } from "react";
import { useFrame } from "../frame/FrameContext";
import { Alert, Button, Dialog } from "../components";
import { cleanText, formatDeviceId } from "../text/format";
import type { CommandErrorRecord } from "../bridge/types";

export function originText(identity: CommandErrorRecord): string {
  return identity.viaInternet === true || !identity.addr ? "İnternet üzerinden (cihaz numarasıyla)" : String(identity.addr);
}

// Which dialog an identity question gets. A key that shares its device number with a stored host
// of another key is that host's key changed, or someone posing as it: the number is only four
// bytes of the key, so it never earns the calm first-contact dialog.
export function identityDialogKind(identity: CommandErrorRecord): "changed" | "first" {
  return identity.kind === "host_key_changed" || identity.deviceIdSharedWithKnownHost === true ? "changed" : "first";
}

function FingerprintGroups({ value }: { value: string | undefined }) {
  const groups = (value ?? "").split(/[\s-]+/).filter(Boolean);
  if (groups.length === 0) return <span>Bilinmiyor</span>;
  return (
    <span className="fingerprint-groups">
      {groups.map((g, i) => (
        <span key={i} className="mono fingerprint-group">
          {g}
        </span>
      ))}
    </span>
  );
}

export function IdentityDialog() {
  const { connectFlow: flow } = useFrame();
  const phase = flow.phase;
  const [confirmed, setConfirmed] = useState(false);
  const identity = phase.kind === "confirm_identity" ? phase.identity : null;
  useEffect(() => setConfirmed(false), [identity?.fingerprint]);
  if (phase.kind !== "confirm_identity" || !identity) return null;

  const accept = () => void flow.connect(phase.target, phase.pin, String(identity.fingerprint));
  const cancel = () => void flow.cancel();

  if (identityDialogKind(identity) === "changed") {
    return (
      <Dialog
        open
        width={480}
        showClose
        closeOnOutside={false}
        onClose={cancel}
        initialFocus="[data-identity-cancel]"
        title="Dikkat: bu bilgisayarın kimliği değişmiş"
        description="Daha önce bağlandığınız bilgisayarla şimdi yanıt veren bilgisayar aynı görünmüyor."
        footer={
          <>
            <Button variant="primary" data-identity-cancel onClick={cancel}>
              Bağlanma
            </Button>
            <Button variant="danger" disabled={!confirmed} onClick={accept}>
              Yine de bağlan
            </Button>
          </>
        }
      >
        <Alert tone="err" title="Emin değilseniz bağlanmayın.">
          Karşı bilgisayara uygulama yeniden kurulduysa kimliğin değişmesi beklenir. Aksi halde biri kendini o bilgisayar gibi gösteriyor olabilir; bağlanırsanız yazdıklarınızı ve erişim kodunuzu görebilir.
        </Alert>
        <div className="identity-box">
          <div className="identity-box-title">Daha önce kayıtlı olan</div>
          <dl>
            <dt>Ad</dt>
            <dd>{cleanText(identity.knownHostName ?? "", 64) || "Bilinmiyor"}</dd>
            <dt>Cihaz numarası</dt>
            <dd>{identity.knownDeviceId ? formatDeviceId(identity.knownDeviceId) : "Bilinmiyor"}</dd>
            <dt>Parmak izi</dt>
            <dd className="mono">{identity.knownFingerprintDisplay || "Bilinmiyor"}</dd>
          </dl>
        </div>
        <div className="identity-box identity-box-err">
          <div className="identity-box-title">Şimdi yanıt veren</div>
          <dl>
            <dt>Cihaz numarası</dt>
            <dd>{identity.deviceId ? formatDeviceId(identity.deviceId) : "Bilinmiyor"}</dd>
            <dt>Parmak izi</dt>
            <dd className="mono">{identity.fingerprintDisplay || "Bilinmiyor"}</dd>
          </dl>
          <div>Bağlantı: {originText(identity)}</div>
        </div>
        <label className="check-row">
          <input type="checkbox" checked={confirmed} onChange={(e) => setConfirmed(e.target.checked)} />
          <span>Karşı taraftaki kişiyle konuştum; yeni parmak izinin onun ekranında yazanla aynı olduğunu doğruladım.</span>
        </label>
      </Dialog>
    );
  }

  return (
    <Dialog
      open
      width={480}
      showClose
      closeOnOutside={false}
      onClose={cancel}
      initialFocus="[data-identity-cancel]"
      title="Bu bilgisayara ilk kez bağlanıyorsunuz"
      description="Doğru bilgisayara bağlandığınızdan emin olmak için aşağıdaki bilgileri karşı taraftakiyle karşılaştırın."
      footer={
        <>
          <Button data-identity-cancel onClick={cancel}>
            Vazgeç
          </Button>
          <Button variant="primary" onClick={accept}>
            Güven ve bağlan
          </Button>
        </>
      }
    >
      <p>Karşı taraftakiyle aynı mı?</p>
      <div className="identity-box" aria-label="Parmak izi">
        <div className="identity-box-title">Parmak izi</div>
        <FingerprintGroups value={identity.fingerprintDisplay} />
      </div>
      <dl className="identity-rows">
        <dt>Cihaz numarası</dt>
        <dd>{identity.deviceId ? formatDeviceId(identity.deviceId) : "Bilinmiyor"}</dd>
        <dt>Bağlantı</dt>
        <dd>{originText(identity)}</dd>
      </dl>
      <p>
        Bu bilgiler karşı bilgisayarda, T-VANO’in “Paylaşım ayrıntıları” bölümünde yazar. Aynıysa güvenle bağlanabilirsiniz; sonraki bağlantılarda yeniden sorulmaz.
      </p>
      <p className="small muted">Erişim kodu gerekiyorsa, kod ancak siz bu bilgisayara güvendikten sonra gönderilir.</p>
    </Dialog>
  );
}
