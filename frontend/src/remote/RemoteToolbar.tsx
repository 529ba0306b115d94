import { useEffect, useRef, useState, type RefObject } from "react";
import type { VideoStats, ViewerSessionInfo } from "../bridge/types";
import { Badge, Button, Icon, IconButton, Spinner, StatusDot } from "../components";
import { SPECIAL_KEYS } from "../input/keys";
import { cleanText, formatDeviceId } from "../text/format";
import type { PicturePhase } from "../video/pipeline";
import { GRADE_TONES, rttText, type Health } from "./stats";

const ROUTE_BADGES: Record<string, [string, "neutral" | "warn"]> = {
  local: ["Aynı ağ üzerinden", "neutral"],
  direct: ["Doğrudan bağlantı", "neutral"],
  relay: ["Aktarma sunucusu üzerinden", "warn"],
};

export interface RemoteToolbarProps {
  toolbarRef: RefObject<HTMLDivElement>;
  session: ViewerSessionInfo;
  phase: PicturePhase;
  flowing: boolean;
  stats: VideoStats | null;
  grade: Health | null;
  // Pictures drawn in the last second as the view shows them (none while the host is silent).
  shownFps: number | null;
  // A wide window has room for the picture rate beside the health.
  wide: boolean;
  fullscreen: boolean;
  detailsOpen: boolean;
  onToggleDetails: () => void;
  filesOpen: boolean;
  onToggleFiles: () => void;
  onSendKeys: (codes: string[]) => void;
  onToggleFullscreen: () => void;
  onDisconnect: () => void;
}

// The remote view's toolbar: who is at the other end and over which route, the connection's
// health (its details on a click), the picture's state, and the view's tools.
export function RemoteToolbar(p: RemoteToolbarProps) {
  const { session, stats, grade } = p;
  const [menuOpen, setMenuOpen] = useState(false);
  const route = ROUTE_BADGES[session.route];
  const silent = stats?.host_silent === true;
  const gradeTone = grade ? GRADE_TONES[grade.grade] : "neutral";
  const gradeLabel = grade ? grade.label : "Ölçülüyor";
  const hostName = cleanText(session.host_name, 64);
  return (
    <div className="remote-toolbar" role="group" aria-label="Uzak oturum araçları" ref={p.toolbarRef}>
      <div className="remote-identity">
        <span className="remote-host">{hostName}</span>
        {session.host_device_id ? <span className="remote-number">{formatDeviceId(session.host_device_id)}</span> : null}
        <span className="remote-fingerprint mono" title={`Parmak izi: ${session.host_fingerprint_display}`}>
          {session.host_fingerprint_display.slice(0, 17)}…
        </span>
      </div>
      {route ? <Badge tone={route[1]}>{route[0]}</Badge> : null}
      {p.flowing ? (
        <button type="button" className="btn btn-ghost btn-sm remote-health" title="Bağlantı ayrıntıları" aria-pressed={p.detailsOpen} onClick={p.onToggleDetails}>
          <StatusDot tone={gradeTone} />
          <span>{gradeLabel}</span>
          {grade && grade.reasons.length > 0 ? <span className="remote-health-reasons">{`· ${grade.reasons.join(" · ")}`}</span> : null}
          {p.wide && p.shownFps !== null && !(grade && grade.reasons.length > 0) ? <span>{`· saniyede ${p.shownFps} kare`}</span> : null}
          {stats && !silent ? <span>{` · ${rttText(stats.rtt_ms)}`}</span> : null}
        </button>
      ) : null}
      {p.phase === "video-bekliyor" ? (
        <span className="remote-phase">
          <Spinner /> görüntü bekleniyor
        </span>
      ) : null}
      {p.phase === "hata" ? <Badge tone="err">görüntü yok</Badge> : null}
      <span className="remote-spacer" />
      <div className="remote-menu-wrap">
        <IconButton label="Özel tuş gönder (Super tuşu, Alt+Tab…)" disabled={!p.flowing} aria-haspopup="menu" aria-expanded={menuOpen} onClick={() => setMenuOpen((v) => !v)}>
          <Icon name="keyboard" />
        </IconButton>
        {menuOpen ? (
          <SpecialKeysMenu
            onPick={(codes) => {
              setMenuOpen(false);
              p.onSendKeys(codes);
            }}
            onClose={() => setMenuOpen(false)}
          />
        ) : null}
      </div>
      <IconButton label="Dosya yöneticisi" aria-pressed={p.filesOpen} onClick={p.onToggleFiles}>
        <Icon name="folder" />
      </IconButton>
      <IconButton label={p.fullscreen ? "Tam ekrandan çık" : "Tam ekran"} onClick={p.onToggleFullscreen}>
        <Icon name="fullscreen" />
      </IconButton>
      <Button variant="danger" size="sm" onClick={p.onDisconnect}>
        Bağlantıyı Kes
      </Button>
    </div>
  );
}

function SpecialKeysMenu({ onPick, onClose }: { onPick: (codes: string[]) => void; onClose: () => void }) {
  const menu = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onDown = (e: PointerEvent) => {
      if (menu.current && !menu.current.contains(e.target as Node)) onClose();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    document.addEventListener("pointerdown", onDown, true);
    document.addEventListener("keydown", onKey);
    menu.current?.querySelector<HTMLButtonElement>("button")?.focus();
    return () => {
      document.removeEventListener("pointerdown", onDown, true);
      document.removeEventListener("keydown", onKey);
    };
  }, [onClose]);
  return (
    <div className="remote-menu" role="menu" aria-label="Karşı bilgisayara gönder" ref={menu}>
      <div className="remote-menu-title">Karşı bilgisayara gönder</div>
      {SPECIAL_KEYS.map((k) => (
        <button key={k.id} type="button" role="menuitem" className="remote-menu-item" onClick={() => onPick(k.codes)}>
          {k.label}
        </button>
      ))}
    </div>
  );
}
