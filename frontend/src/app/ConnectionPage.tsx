import { useState } from "react";
import { useFrame } from "../frame/FrameContext";
import { Alert, Button, Card, Icon, PageHeader } from "../components";
import { ConnectPanel } from "../connect/ConnectPanel";
import { HostCard } from "../host/HostCard";
import { KnownHostsList } from "../knownHosts/KnownHostsList";
import { ShareDetails } from "../host/ShareDetails";

// Start-up notices the user closed stay closed until the page reloads, across page changes.
const closedNotices = new Set<string>();

export function ConnectionPage() {
  const frame = useFrame();
  const [dismissed, setDismissed] = useState<Set<string>>(() => new Set(closedNotices));
  const notices = (frame.appStatus?.notices ?? []).filter((n) => !dismissed.has(`${n.kind}:${n.message}`));
  return (
    <div className="page page-connection">
      <PageHeader
        title="Bağlantı"
        actions={
          <span className="secure-note">
            <Icon name="lock" />
            Görüntü, klavye ve dosyalar uçtan uca şifreli
          </span>
        }
      />
      {frame.pageLoadError ? (
        <Alert
          tone="err"
          title="Uygulama durumu okunamadı"
          actions={
            <Button size="sm" onClick={frame.reload}>
              Yeniden dene
            </Button>
          }
        >
          {frame.pageLoadError}
        </Alert>
      ) : null}
      {notices.map((n) => {
        const key = `${n.kind}:${n.message}`;
        const section = n.kind === "pin_unreadable" ? "guvenlik" : n.kind === "settings_damaged" ? "genel" : null;
        return (
          <Alert
            key={key}
            tone="warn"
            onClose={() => {
              closedNotices.add(key);
              setDismissed(new Set(closedNotices));
            }}
            actions={
              section ? (
                <Button size="sm" onClick={() => frame.openSettings(section)}>
                  Ayarları aç
                </Button>
              ) : undefined
            }
          >
            {n.message}
          </Alert>
        );
      })}
      <Card className="connection-main">
        <div className="connection-host">
          {frame.device ? (
            <HostCard />
          ) : (
            <p className="muted">{frame.pageLoadError ? "Bu bilgisayarın bilgileri okunamadı." : "Yükleniyor…"}</p>
          )}
        </div>
        <div className="connection-connect">
          <ConnectPanel />
        </div>
      </Card>
      <div className="connection-lower">
        <ShareDetails />
        <KnownHostsList />
      </div>
    </div>
  );
}
