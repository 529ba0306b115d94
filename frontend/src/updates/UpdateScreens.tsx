import { useCallback, useEffect, useRef, useState } from "react";
import { commands, IpcError } from "../bridge/ipc";
import { Alert, Button, Dialog, Icon, IconButton, Spinner, StatusDot } from "../components";
import {
  CONFIGURED_DESCRIPTION,
  DISMISSED_KEY,
  NOT_CONFIGURED_DESCRIPTION,
  bannerVersion,
  checkButtonLabel,
  checkFailedLine,
  checkResultLine,
  checkedAtText,
  installFailureStep,
  notesItems,
  sectionLine,
  watchInstalling,
  type InstallStep,
  type StatusLine,
  type UpdateCheckReply,
  type UpdateStateView,
} from "./updates";
import "./updates.css";

type Tone = "info" | "ok" | "warn" | "err";

// The settings section asks the one mounted set of update screens to open
// the install dialog.
const installRequests = new Set<() => void>();

export function openInstallDialog(): void {
  for (const fn of [...installRequests]) fn();
}

function readDismissed(): string | null {
  try {
    return window.localStorage.getItem(DISMISSED_KEY);
  } catch {
    return null;
  }
}

function writeDismissed(version: string): void {
  try {
    window.localStorage.setItem(DISMISSED_KEY, version);
  } catch {
    // Not remembering only means the banner comes back next time.
  }
}

export interface UpdateScreensProps {
  state: UpdateStateView | null;
  onState: (state: UpdateStateView) => void;
  // A viewer session is shown, or a viewer is connected to this computer.
  sessionShown: boolean;
  notify: (text: string, tone?: Tone) => void;
}

const POLL_MS = 3000;
const WATCH_MS = 5200;

// The update flows of the application root: the banner, the toast when a
// package is ready, the install dialog with its deferral until a session
// ends, and the notes shown once after an update.
export function UpdateScreens({ state, onState, sessionShown, notify }: UpdateScreensProps) {
  const [open, setOpen] = useState(false);
  const [step, setStep] = useState<InstallStep>({ step: "confirm" });
  const [afterSession, setAfterSession] = useState(false);
  const [deferred, setDeferred] = useState(false);
  const [notes, setNotes] = useState<InstalledVersion | null>(null);
  const announced = useRef<string | null>(null);
  const live = useRef({ state, onState, notify });
  live.current = { state, onState, notify };
  const sessionActive = sessionShown || state?.session_active === true;

  const readState = useCallback(async (): Promise<UpdateStateView | null> => {
    try {
      const s = (await commands.updateState()) as unknown as UpdateStateView;
      live.current.onState(s);
      return s;
    } catch {
      return null;
    }
  }, []);

  useEffect(() => {
    if (state?.status === "hazir" && state.available_version && state.available_version !== announced.current) {
      announced.current = state.available_version;
      notify(`T-VANO ${state.available_version} indirildi. Kurmak için üstteki “Şimdi güncelle” düğmesine basın.`, "info");
    }
  }, [state, notify]);

  // Asked once the root is shown, after the frame's own start-up reads.
  useEffect(() => {
    let alive = true;
    const t = window.setTimeout(() => {
      commands.updateNotes().then(
        (n) => {
          if (alive && n && typeof n === "object") setNotes(n as never);
        },
        () => {},
      );
    }, 0);
    return () => {
      alive = false;
      window.clearTimeout(t);
    };
  }, []);

  const openInstall = useCallback(() => {
    setAfterSession(false);
    setStep({ step: "confirm" });
    setOpen(true);
    void readState();
  }, [readState]);

  useEffect(() => {
    installRequests.add(openInstall);
    return () => {
      installRequests.delete(openInstall);
    };
  }, [openInstall]);

  // The installing watch: the application closes when the installer starts;
  // otherwise the dialog says it did not.
  useEffect(() => {
    if (step.step !== "installing") return;
    const next = watchInstalling(step, state, Date.now());
    if (next !== step) {
      setStep(next);
      return;
    }
    const left = Math.max(0, step.startedAt + WATCH_MS - Date.now());
    const t = window.setTimeout(() => {
      setStep((s) => watchInstalling(s, live.current.state, Date.now()));
    }, left);
    return () => window.clearTimeout(t);
  }, [step, state]);

  // Waiting for the remote session to end before offering the installation again.
  useEffect(() => {
    if (!deferred || sessionShown) return;
    let alive = true;
    let failures = 0;
    let timer: number | undefined;
    const finish = (s: UpdateStateView | null) => {
      setDeferred(false);
      if (s?.status === "hazir") {
        setAfterSession(true);
        setStep({ step: "confirm" });
        setOpen(true);
      }
    };
    const poll = async () => {
      const s = await readState();
      if (!alive) return;
      if (s === null) {
        failures++;
        if (failures >= 5) finish(live.current.state);
        else timer = window.setTimeout(poll, POLL_MS);
        return;
      }
      failures = 0;
      if (s.session_active) timer = window.setTimeout(poll, POLL_MS);
      else finish(s);
    };
    void poll();
    return () => {
      alive = false;
      window.clearTimeout(timer);
    };
  }, [deferred, sessionShown, readState]);

  const install = async (force: boolean) => {
    setStep({ step: "starting" });
    try {
      await commands.updateInstall(force);
      setStep({ step: "installing", startedAt: Date.now(), seen: live.current.state?.status === "kuruluyor" });
    } catch (e) {
      const err = e instanceof IpcError ? e : null;
      setStep(installFailureStep(err?.kind ?? "internal", err?.message ?? ""));
    }
  };

  const defer = () => {
    setOpen(false);
    setDeferred(true);
    notify("Uzak bağlantı bitince güncelleme penceresi yeniden açılacak.", "info");
  };

  return (
    <>
      <UpdateBanner state={state} sessionActive={sessionActive} onOpen={openInstall} />
      <InstallDialog
        open={open}
        step={step}
        state={state}
        sessionActive={sessionActive}
        afterSession={afterSession}
        onClose={() => setOpen(false)}
        onInstall={install}
        onDefer={defer}
      />
      <InstalledNotes notes={notes} onClose={() => setNotes(null)} />
    </>
  );
}

interface InstalledVersion {
  version: string;
  previous_version: string | null;
  notes: unknown;
}

// Shown once after an update: the version installed, the one before, and what is new.
function InstalledNotes({ notes, onClose }: { notes: InstalledVersion | null; onClose: () => void }) {
  return (
    <Dialog
      open={notes !== null}
      title={`T-VANO ${notes?.version ?? ""} kuruldu`}
      width={440}
      onClose={onClose}
      footer={
        <Button variant="primary" onClick={onClose}>
          Tamam
        </Button>
      }
    >
      <p>
        {`Güncelleme tamamlandı${notes?.previous_version ? ` (önceki sürüm ${notes.previous_version})` : ""}. Ayarlarınız ve kayıtlı bilgisayarlarınız olduğu gibi duruyor.`}
      </p>
      <NotesList notes={notes?.notes} title="Yenilikler" />
    </Dialog>
  );
}

function NotesList({ notes, title }: { notes: unknown; title: string }) {
  const items = notesItems(notes);
  if (items.length === 0) return null;
  return (
    <div className="update-notes">
      <h3>{title}</h3>
      <ul>
        {items.map((n, i) => (
          <li key={i}>{n}</li>
        ))}
      </ul>
    </div>
  );
}

function InstallDialog(p: {
  open: boolean;
  step: InstallStep;
  state: UpdateStateView | null;
  sessionActive: boolean;
  afterSession: boolean;
  onClose: () => void;
  onInstall: (force: boolean) => void;
  onDefer: () => void;
}) {
  const { step, state } = p;
  const version = state?.available_version ?? null;
  const sharing = state?.sharing === true;
  if (step.step === "starting" || step.step === "installing") {
    return (
      <Dialog open={p.open} title="Güncelleme kuruluyor" width={440} closable={false} closeOnOutside={false}>
        <div className="update-installing">
          <Spinner />
          <p>
            {`T-VANO ${version ?? ""} kuruluyor. Uygulama kapanacak ve kurulum bitince kendiliğinden yeniden açılacak.` +
              (sharing ? " Paylaşımınız da yeniden açılacak." : "")}
          </p>
        </div>
      </Dialog>
    );
  }
  const sessionForm = step.step === "session" || (step.step === "confirm" && p.sessionActive);
  return (
    <Dialog
      open={p.open}
      title={version ? `T-VANO ${version} kurulmaya hazır` : "Güncellemeyi kur"}
      width={480}
      onClose={p.onClose}
      description={`Şu an kurulu sürüm ${state?.current_version || "—"}. Kurulum bir dakikadan kısa sürer; ayarlarınız ve kayıtlı bilgisayarlarınız korunur.`}
      footer={
        sessionForm ? (
          <>
            <Button onClick={p.onClose}>Daha sonra</Button>
            <Button variant="primary" onClick={p.onDefer}>
              Bağlantı bitince güncelle
            </Button>
            <Button variant="danger" onClick={() => p.onInstall(true)}>
              Bağlantıyı kes ve güncelle
            </Button>
          </>
        ) : (
          <>
            <Button onClick={p.onClose}>Daha sonra</Button>
            <Button variant="primary" icon={<Icon name="download" />} onClick={() => p.onInstall(false)}>
              {step.step === "failed" ? "Yeniden dene" : "Şimdi kur"}
            </Button>
          </>
        )
      }
    >
      {p.afterSession && step.step === "confirm" && !p.sessionActive ? (
        <Alert tone="info">Uzak bağlantı bitti. Güncellemeyi şimdi kurabilirsiniz.</Alert>
      ) : null}
      <NotesList notes={state?.notes} title="Bu sürümde neler var" />
      <p>{`Kurarken T-VANO kapanır ve kurulum bitince kendiliğinden yeniden açılır${sharing ? "; paylaşımınız da yeniden açılır" : ""}.`}</p>
      {sessionForm ? (
        <Alert tone="warn" title="Şu anda açık bir uzak bağlantı var">
          {`${step.step === "session" ? step.message : "Güncelleme sırasında T-VANO kapanacağı için bu bağlantı kesilir."} Bağlantı bitince güncellemeyi seçerseniz, bağlantı kapandığında bu pencere yeniden açılır.`}
        </Alert>
      ) : null}
      {step.step === "failed" ? (
        step.declined ? (
          <Alert tone="warn" title="Yönetici izni verilmedi">
            {step.message}
          </Alert>
        ) : (
          <Alert tone="err" title="Güncelleme kurulamadı">
            {step.message}
          </Alert>
        )
      ) : null}
    </Dialog>
  );
}

// The banner across the top of the window while a downloaded update waits.
function UpdateBanner({
  state,
  sessionActive,
  onOpen,
}: {
  state: UpdateStateView | null;
  sessionActive: boolean;
  onOpen: () => void;
}) {
  const [dismissed, setDismissed] = useState<string | null>(() => readDismissed());
  const version = bannerVersion(state, dismissed);
  if (!version) return null;
  return (
    <div className="update-banner" role="status">
      <Icon name="download" />
      <span className="update-banner-text">
        <strong>{`T-VANO ${version} hazır.`}</strong>{" "}
        {sessionActive ? "Açık bağlantınız kesilmesin diye bağlantı bitince kurabilirsiniz." : "Yeni sürümü kurmak bir dakikadan kısa sürer."}
      </span>
      <Button size="sm" variant="primary" onClick={onOpen}>
        {sessionActive ? "Yenilikleri gör" : "Şimdi güncelle"}
      </Button>
      <IconButton
        label="Bu sürüm için şeridi gizle"
        title="Daha sonra (Ayarlar › Güncellemeler'den kurabilirsiniz)"
        size="sm"
        onClick={() => {
          writeDismissed(version);
          setDismissed(version);
        }}
      >
        <Icon name="close" />
      </IconButton>
    </div>
  );
}

const DOT_TONE = { ok: "ok", info: "accent", warn: "warn", err: "err", busy: "busy" } as const;

// "Güncellemeler" at the end of the general settings.
export function UpdatesSection({ state }: { state: UpdateStateView | null }) {
  const [manual, setManual] = useState<StatusLine | null>(null);
  const [running, setRunning] = useState(false);
  const line = sectionLine(state, manual);
  // Without a publisher's key no check could be trusted: no button promises one.
  const configured = state?.configured !== false;
  const button = checkButtonLabel(state, running);
  const pct = state?.status === "indiriliyor" && typeof state.progress_percent === "number" ? state.progress_percent : null;

  const check = async () => {
    if (running) return;
    setManual(null);
    setRunning(true);
    try {
      const reply = (await commands.updateCheck(true)) as UpdateCheckReply;
      setManual(checkResultLine(reply));
    } catch (e) {
      setManual(checkFailedLine(e instanceof Error ? e.message : null));
    } finally {
      setRunning(false);
    }
  };

  return (
    <section className="settings-group updates-section">
      <h2 className="settings-group-title">Güncellemeler</h2>
      <p className="settings-group-description">{configured ? CONFIGURED_DESCRIPTION : NOT_CONFIGURED_DESCRIPTION}</p>
      <dl className="updates-rows">
        <dt>Kurulu sürüm</dt>
        <dd>{state?.current_version || "—"}</dd>
        <dt>Son denetim</dt>
        <dd>{checkedAtText(state?.checked_at)}</dd>
      </dl>
      <p className={`updates-line updates-line-${line.tone}`}>
        <StatusDot tone={DOT_TONE[line.tone]} />
        <span>{line.text}</span>
      </p>
      {pct !== null ? (
        <div className="progress" role="progressbar" aria-label="İndirme" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(pct)}>
          <div className="progress-fill" style={{ width: `${Math.min(100, Math.max(0, pct))}%` }} />
        </div>
      ) : null}
      {state?.status === "hazir" ? (
        <Button variant="primary" icon={<Icon name="download" />} onClick={openInstallDialog}>
          Şimdi güncelle
        </Button>
      ) : configured ? (
        <Button disabled={button.disabled} onClick={check}>
          {button.label}
        </Button>
      ) : null}
    </section>
  );
}
