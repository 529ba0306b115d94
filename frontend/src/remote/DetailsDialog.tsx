import type { VideoInfo, VideoStats, ViewerSessionInfo } from "../bridge/types";
import { Dialog, StatusDot } from "../components";
import { SupportCopyButton } from "../support/SupportCopyButton";
import { decimalComma, encoderText, rateText } from "../text/measures";
import { GRADE_TONES, msText, rttText, sessionStats, type Health } from "./stats";

const ROUTE_TEXTS: Record<string, string> = { local: "yerel ağ", direct: "doğrudan (internet)", relay: "aktarma sunucusu üzerinden" };

// "Bağlantı ayrıntıları": the health grade and its reasons, the session's measures one per row,
// and the support text's copy button.
export function DetailsDialog({
  open,
  onClose,
  grade,
  stats,
  drawnFps,
  decodeMs,
  video,
  session,
}: {
  open: boolean;
  onClose: () => void;
  grade: Health | null;
  stats: VideoStats | null;
  drawnFps: number | null;
  decodeMs: number | null;
  video: VideoInfo | null;
  session: ViewerSessionInfo;
  notify: (t: string) => void;
}) {
  const s = (stats ?? {}) as Record<string, unknown>;
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);
  const enc = encoderText(s.encoder, s.hardware);
  const encodeMs = num(s.encode_ms);
  const hostSkipped = num(s.host_skipped);
  return (
    <Dialog open={open} onClose={onClose} title="Bağlantı ayrıntıları" width={420}>
      <div className="details-grade">
        <StatusDot tone={grade ? GRADE_TONES[grade.grade] : "neutral"} />
        <span>{grade ? grade.label : "Bağlantı ölçülüyor"}</span>
      </div>
      {grade && grade.reasons.length > 0 ? (
        <ul className="details-reasons">
          {grade.reasons.map((r) => (
            <li key={r}>{r}</li>
          ))}
        </ul>
      ) : null}
      {stats ? (
        <dl className="details-rows">
          <dt>Ekrandaki görüntü</dt>
          <dd>{`saniyede ${drawnFps ?? 0} kare`}</dd>
          <dt>Gelen görüntü</dt>
          <dd>{`saniyede ${num(s.fps) ?? 0} kare · ${rateText(s.kbps)}`}</dd>
          <dt>Gecikme (gidiş-dönüş)</dt>
          <dd>{rttText(s.rtt_ms)}</dd>
          <dt>Paket kaybı</dt>
          <dd>{num(s.loss_pct) === null ? "ölçülüyor" : `%${decimalComma(num(s.loss_pct)!)}`}</dd>
          <dt>Atlanan kare</dt>
          <dd>{`bu bilgisayarda ${num(s.dropped) ?? 0}${hostSkipped !== null ? ` · karşıda son saniyede ${hostSkipped}` : ""}`}</dd>
          <dt>Görüntüyü açma</dt>
          <dd>{decodeMs !== null ? `kare başına ${msText(decodeMs)}` : "-"}</dd>
          <dt>Karşıdaki kodlayıcı</dt>
          <dd>{enc ? `${enc}${encodeMs !== null ? ` · kare başına ${msText(encodeMs)}` : ""}` : "bilinmiyor (eski sürüm)"}</dd>
          <dt>Karşıda ekran hızı</dt>
          <dd>{num(s.capture_fps) !== null ? `saniyede ${num(s.capture_fps)} kare` : "-"}</dd>
          <dt>Çözünürlük</dt>
          <dd>{video ? `${video.width}×${video.height}` : "-"}</dd>
          <dt>Bağlantı yolu</dt>
          <dd>{ROUTE_TEXTS[session.route] ?? "bilinmiyor"}</dd>
          <dt>İmleç</dt>
          <dd>{session.remote_cursor ? "ayrı (hızlı)" : "görüntünün içinde"}</dd>
        </dl>
      ) : (
        <p className="muted">İlk ölçüm birkaç saniye içinde gelir.</p>
      )}
      <SupportCopyButton snapshot={() => sessionStats.snapshot()} />
      <p className="small muted">
        Metin sürümü, işletim sistemini, ekran kartını ve bu bağlantının ölçümlerini içerir; adresler ve parmak izleri yer almaz.
      </p>
    </Dialog>
  );
}
