import { useEffect, useMemo, useState } from "react";
import { commands } from "../bridge/ipc";
import { Button, Card, Icon, IconButton, TextField } from "../components";
import { useFrame } from "../frame/FrameContext";
import { formatDeviceId } from "../text/format";
import { SEARCH_THRESHOLD, connectTarget, filterHosts, shownName } from "./knownHosts";
import "./knownHosts.css";

// The known hosts beside the share details on the Bağlantı page.
export function KnownHostsList() {
  const f = useFrame();
  const hosts = f.knownHosts;
  const busy = f.connectFlow.phase.kind !== "idle";
  const onConnect = (target: string) => f.connectFlow.connect(target, null, null);
  // Resolves when removed; rejects with the text to show when not.
  const onRemove = async (fingerprintHex: string) => {
    const rows = await commands.knownHostRemove(fingerprintHex);
    f.setKnownHosts(rows);
  };
  const [search, setSearch] = useState("");
  const [confirming, setConfirming] = useState<string | null>(null);
  const [removeError, setRemoveError] = useState<string | null>(null);
  const searchShown = hosts.length > SEARCH_THRESHOLD;

  // A search text must not go on filtering once its field is gone.
  useEffect(() => {
    if (!searchShown) setSearch("");
  }, [searchShown]);

  const shown = useMemo(() => filterHosts(hosts, searchShown ? search : ""), [hosts, search, searchShown]);

  const remove = async (fp: string) => {
    setRemoveError(null);
    try {
      await onRemove(fp);
    } catch (e) {
      const msg = e instanceof Error ? e.message : typeof e === "string" ? e : "";
      setRemoveError(msg || "Kayıt silinemedi.");
    } finally {
      setConfirming((c) => (c === fp ? null : c));
    }
  };

  return (
    <Card className="known-hosts">
      <div className="known-head">
        <h2>
          Kayıtlı bilgisayarlar
          {hosts.length > 0 ? <small className="known-count">{hosts.length}</small> : null}
        </h2>
        {searchShown ? (
          <div className="known-search">
            <Icon name="search" />
            <TextField
              type="search"
              placeholder="Ara"
              aria-label="Kayıtlı bilgisayarlarda ara"
              value={search}
              onChange={(e) => setSearch(e.target.value)}
            />
          </div>
        ) : null}
      </div>
      {hosts.length === 0 ? (
        <p className="known-empty">
          Henüz kayıtlı bilgisayar yok. Yukarıya bir numara yazıp bağlandığınızda burada görünür; sonraki sefer tek tıkla bağlanırsınız.
        </p>
      ) : shown.length === 0 ? (
        <p className="known-empty">Aramaya uyan bilgisayar yok.</p>
      ) : (
        <ul className="known-list">
          {shown.map((h) => {
            const name = shownName(h);
            const target = connectTarget(h);
            if (confirming === h.fingerprint_hex) {
              return (
                <li key={h.fingerprint_hex} className="known-item known-confirm">
                  <span>{`“${name}” listeden silinsin mi?`}</span>
                  <Button size="sm" onClick={() => setConfirming(null)}>
                    Vazgeç
                  </Button>
                  <Button size="sm" variant="danger" onClick={() => remove(h.fingerprint_hex)}>
                    Sil
                  </Button>
                </li>
              );
            }
            const disabled = busy || target === null;
            const second = `${h.device_id ? formatDeviceId(h.device_id) : h.fingerprint_display} · ${h.last_addr !== "" ? h.last_addr : "internet üzerinden"}`;
            return (
              <li key={h.fingerprint_hex} className="known-item">
                <button
                  type="button"
                  className="known-connect"
                  disabled={disabled}
                  title={target === null ? "Bu kayıt için adres bilinmiyor" : `${name} bilgisayarına bağlan`}
                  onClick={() => target !== null && onConnect(target)}
                >
                  <span className="known-name">{name}</span>
                  <span className="known-sub">{second}</span>
                  <span className="known-go" aria-hidden="true">
                    Bağlan <Icon name="arrow" />
                  </span>
                </button>
                <IconButton
                  label={`${name} kaydını sil`}
                  size="sm"
                  className="known-delete"
                  disabled={busy}
                  onClick={() => setConfirming(h.fingerprint_hex)}
                >
                  <Icon name="trash" />
                </IconButton>
              </li>
            );
          })}
        </ul>
      )}
      {removeError ? <p className="field-error">{removeError}</p> : null}
      {hosts.length > 0 ? <p className="known-note">Kayıtlı bir bilgisayarın kimliği değişirse bağlanmadan önce uyarılırsınız.</p> : null}
    </Card>
  );
}
