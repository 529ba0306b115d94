import { useEffect, useMemo, useRef, useState } from "react";
import { commands } from "../bridge/ipc";
import type { AuditRow } from "../bridge/types";
import { Alert, Button, Card, Icon, PageHeader, SelectList, StatusDot, TextField } from "../components";
import { useFrame } from "../frame/FrameContext";
import { cleanText, formatDateTime } from "../text/format";
import {
  EMPTY_TEXTS,
  FILTER_OPTIONS,
  INITIAL_COUNT,
  REFRESH_MS,
  emptyState,
  groupRows,
  kindLabel,
  kindTone,
  moreOffered,
  nextCount,
  peerText,
  rowDirection,
  rowTime,
  sortRows,
  visibleRows,
  type KindFilter,
} from "./records";
import "./records.css";

// The records page, with the audit fields of the application status.
export function RecordsPage() {
  const { appStatus } = useFrame();
  const volatile = appStatus?.audit_volatile === true;
  const writeFailures = typeof appStatus?.audit_write_failures === "number" ? appStatus.audit_write_failures : 0;
  const failing = appStatus?.audit_failing === true;
  const [rows, setRows] = useState<AuditRow[]>([]);
  const [count, setCount] = useState(INITIAL_COUNT);
  const [search, setSearch] = useState("");
  const [filter, setFilter] = useState<KindFilter>("tum");
  const [loading, setLoading] = useState(false);
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const seq = useRef(0);
  const inFlight = useRef(0);
  const mounted = useRef(true);
  const heading = useRef<HTMLHeadingElement>(null);

  const load = useRef<(n: number, visible: boolean) => void>(() => {});
  load.current = (n: number, visible: boolean) => {
    const mine = ++seq.current;
    if (visible) {
      inFlight.current++;
      setLoading(true);
    }
    const settle = () => {
      if (!visible || !mounted.current) return;
      inFlight.current--;
      if (inFlight.current === 0) setLoading(false);
    };
    commands.auditTail(n).then(
      (answer) => {
        if (mine === seq.current && mounted.current) {
          setRows(sortRows(Array.isArray(answer) ? answer : []));
          setError(null);
          setLoaded(true);
        }
        settle();
      },
      (e: unknown) => {
        if (mine === seq.current && mounted.current) {
          const msg = e instanceof Error ? e.message : "";
          setError(msg || "Kayıtlar okunamadı.");
        }
        settle();
      },
    );
  };

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      // The counter's value at the end, not a copy from the start: a read still on its way must
      // find it moved on whatever was asked since.
      // eslint-disable-next-line react-hooks/exhaustive-deps
      seq.current++;
    };
  }, []);

  useEffect(() => {
    load.current(count, true);
    const timer = window.setInterval(() => load.current(count, false), REFRESH_MS);
    return () => window.clearInterval(timer);
  }, [count]);

  const visible = useMemo(() => visibleRows(rows, search, filter), [rows, search, filter]);
  const groups = useMemo(() => groupRows(visible, new Date()), [visible]);
  const empty = emptyState({ loaded, error, held: rows.length, visible: visible.length, search, filter });
  const more = moreOffered({ loaded, search, filter, held: rows.length, count });

  return (
    <div className="page records-page">
      <div className="records-fixed">
        <PageHeader
          ref={heading}
          title="Kayıtlar"
          description="Bu bilgisayara yapılan ve bu bilgisayardan başlatılan bağlantıların geçmişi."
        />
        <div className="records-tools">
          <div className="records-search">
            <Icon name="search" />
            <TextField
              type="search"
              placeholder="Kayıtlarda ara"
              aria-label="Kayıtlarda ara"
              value={search}
              onChange={(e) => setSearch(e.target.value)}
            />
          </div>
          <SelectList aria-label="Kayıt türü" value={filter} onChange={(e) => setFilter(e.target.value as KindFilter)}>
            {FILTER_OPTIONS.map((o) => (
              <option key={o.value} value={o.value}>
                {o.label}
              </option>
            ))}
          </SelectList>
          <span className="records-spacer" />
          <Button
            icon={<Icon name="refresh" className={loading ? "spin" : undefined} />}
            disabled={loading}
            onClick={() => load.current(count, true)}
          >
            Yenile
          </Button>
        </div>
      </div>
      <div className="records-scroll">
        {error ? (
          <Alert tone="err" title="Kayıtlar okunamadı">
            {error}
          </Alert>
        ) : null}
        {volatile ? <Alert tone="warn">Kayıt dosyası açılamadı; olaylar yalnızca uygulama kapanana kadar tutuluyor.</Alert> : null}
        {failing ? (
          <Alert tone="err" title="Olay kayıtları şu anda yazılamıyor">
            {"Yeni bağlantılar ve dosya aktarımları kayda geçmiyor" +
              (writeFailures > 0 ? ` (şimdiye kadar ${writeFailures} olay yazılamadı)` : "") +
              ". Diskte boş yer olduğunu kontrol edin; sorun sürerse uygulamayı kapatıp yeniden açın."}
          </Alert>
        ) : writeFailures > 0 ? (
          <Alert tone="warn">{`${writeFailures} olay kayda yazılamadı.`}</Alert>
        ) : null}
        <Card className="records-card">
          {empty ? (
            <p className="records-empty">{EMPTY_TEXTS[empty]}</p>
          ) : (
            groups.map((g) => (
              <section key={g.key} aria-label={g.label} className="records-group">
                <h3 className="records-day">{g.label}</h3>
                <ul className="records-list">
                  {g.rows.map((r) => (
                    <RecordRow key={r.id} row={r} />
                  ))}
                </ul>
              </section>
            ))
          )}
          {more ? (
            <div className="records-more">
              <Button onClick={() => setCount((c) => nextCount(c))}>Daha eski kayıtları göster</Button>
            </div>
          ) : null}
        </Card>
        <p className="records-note">Kayıtlar yalnızca bu bilgisayarda saklanır; hiçbir yere gönderilmez.</p>
      </div>
    </div>
  );
}

function RecordRow({ row }: { row: AuditRow }) {
  const tone = kindTone(row.tip);
  const dir = rowDirection(row);
  const time = rowTime(row.zaman);
  const second = [peerText(row.karsi), cleanText(row.detay, 240)].filter((s) => s !== "").join(" · ");
  return (
    <li className="records-row" data-tip={row.tip}>
      <time className="records-time" dateTime={time.iso} title={time.text ? formatDateTime(row.zaman) : undefined}>
        {time.text}
      </time>
      <StatusDot tone={tone === "neutral" ? "neutral" : tone} />
      <div className="records-main">
        <div className="records-label">
          <span className={tone === "err" ? "tone-text-err" : undefined}>{kindLabel(row.tip)}</span>
          {dir ? <small className="records-dir">{dir === "gelen" ? "bu bilgisayara" : "bu bilgisayardan"}</small> : null}
        </div>
        {second ? <div className="records-detail">{second}</div> : null}
        {row.parmak_izi ? (
          <div className="records-fp">
            <span className="visually-hidden">Parmak izi </span>
            <code className="select-all">{row.parmak_izi}</code>
          </div>
        ) : null}
      </div>
    </li>
  );
}
