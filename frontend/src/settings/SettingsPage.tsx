import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { commands } from "../bridge/ipc";
import type { HostSession, SettingsSetReply } from "../bridge/types";
import {
  Alert,
  Button,
  Dialog,
  FormField,
  Icon,
  IconButton,
  PageHeader,
  Segmented,
  SelectList,
  StatusDot,
  SwitchRow,
  TextField,
} from "../components";
import { useFrame } from "../frame/FrameContext";
import type { Theme } from "../frame/theme";
import { cleanText, formatDeviceId } from "../text/format";
import { DeviceList } from "./DeviceList";
import {
  CODE_MESSAGE,
  FINGERPRINT_MESSAGE,
  PORT_MESSAGE,
  addAllowedDevice,
  buildPayload,
  codeValid,
  devicePending,
  filterCode,
  filterPort,
  fingerprintAcceptable,
  footerStatus,
  formFromView,
  isDirty,
  mergeForm,
  newPinArgument,
  portValid,
  validationMessage,
  type AddFields,
  type CodeState,
  type Quality,
  type SettingsForm,
  type SettingsView,
} from "./form";
import "./settings.css";
// After the page's own styles, so that the update section's rules follow them in the bundle.
import { UpdatesSection } from "../updates/UpdateScreens";

export type SectionId = "genel" | "guvenlik" | "goruntu" | "dosya" | "ag";

export const SECTIONS: ReadonlyArray<{ id: SectionId; label: string }> = [
  { id: "genel", label: "Genel" },
  { id: "guvenlik", label: "Güvenlik" },
  { id: "goruntu", label: "Görüntü" },
  { id: "dosya", label: "Dosya paylaşımı" },
  { id: "ag", label: "Ağ ve internet" },
];

// An example of the address form the settings service expects.
export const EXAMPLE_SERVER = "baglanti.ornek.com.tr:47625";

// Leaving the server empty means the server that came with the program, when there is one; a
// build without its own server says so and what to enter instead.
export function serverHint(builtin: boolean): string {
  return builtin
    ? `Uygulamayla gelen sunucuyu kullanmak için boş bırakın. Örnek: ${EXAMPLE_SERVER}`
    : `Bu sürümle gelen bir bağlantı sunucusu yok. İnternetten bağlanmak için kullanacağınız sunucunun adresini ve aşağıya parmak izini yazın; boş kalırsa yalnızca aynı ağdaki bilgisayarlara adresle bağlanılır. Örnek: ${EXAMPLE_SERVER}`;
}

const QUALITY_TEXT: Record<Quality, string> = {
  low: "Yavaş bağlantılar için: görüntü daha az ayrıntılı, daha az veri kullanır.",
  balanced: "Çoğu bağlantı için uygun.",
  high: "Hızlı ağlar için: en net görüntü, daha fazla veri kullanır.",
};

interface Monitor {
  index: number;
  width: number;
  height: number;
  primary: boolean;
}

interface LocalAddress {
  ip: string;
  name: string;
}

export interface SettingsEditorProps {
  settings: SettingsView | null;
  section: SectionId;
  sectionRequest: number;
  running: boolean;
  // The viewer connected to this computer's sharing now, if any.
  session: HostSession | null;
  theme: Theme;
  onTheme: (theme: Theme) => void;
  updatesPanel?: ReactNode;
  onSaved: (reply: SettingsSetReply) => void;
  onDirtyChange: (dirty: boolean) => void;
  onSavingChange: (saving: boolean) => void;
}

const sameView = (a: SettingsView | null, b: SettingsView | null) => JSON.stringify(a) === JSON.stringify(b);

export function SettingsEditor(props: SettingsEditorProps) {
  const { settings, running } = props;
  const [baseline, setBaseline] = useState<SettingsView | null>(null);
  const [form, setForm] = useState<SettingsForm | null>(null);
  const [code, setCode] = useState<CodeState>({ typed: "", removal: false });
  const [showCode, setShowCode] = useState(false);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [lastWarning, setLastWarning] = useState<string | null>(null);
  const [add, setAdd] = useState<AddFields>({ fingerprint: "", name: "" });
  const [addError, setAddError] = useState<string | null>(null);
  const [serverOpen, setServerOpen] = useState(false);
  const [confirmRestart, setConfirmRestart] = useState(false);
  const [tab, setTab] = useState<SectionId>(props.section);
  const [monitors, setMonitors] = useState<Monitor[]>([]);
  const [monitorsFailed, setMonitorsFailed] = useState(false);
  const [addresses, setAddresses] = useState<LocalAddress[]>([]);
  const heading = useRef<HTMLHeadingElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const tabRefs = useRef<Partial<Record<SectionId, HTMLButtonElement | null>>>({});
  const callbacks = useRef(props);
  callbacks.current = props;

  // Taking in settings that changed (first load, elsewhere, or a save reply).
  useEffect(() => {
    if (!settings || sameView(settings, baseline)) return;
    if (!baseline) setServerOpen(settings.rendezvous_custom === true);
    setForm((f) => (!f || !baseline ? formFromView(settings) : mergeForm(f, baseline, settings)));
    setBaseline(settings);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [settings]);

  useEffect(() => {
    setTab(props.section);
  }, [props.section, props.sectionRequest]);

  useEffect(() => {
    let alive = true;
    commands.monitors().then(
      (list) => alive && setMonitors(Array.isArray(list) ? (list as Monitor[]) : []),
      () => alive && setMonitorsFailed(true),
    );
    commands.localAddresses().then(
      (list) => alive && setAddresses(Array.isArray(list) ? list : []),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);

  const built = useMemo(() => (baseline && form ? buildPayload(baseline, form, code) : null), [baseline, form, code]);
  const validation = form ? validationMessage(form, code) : null;
  const dirty = baseline && form ? isDirty(baseline, form, code, add) : false;

  useEffect(() => {
    callbacks.current.onDirtyChange(dirty);
  }, [dirty]);
  useEffect(() => {
    callbacks.current.onSavingChange(saving);
  }, [saving]);
  useEffect(
    () => () => {
      callbacks.current.onDirtyChange(false);
      callbacks.current.onSavingChange(false);
    },
    [],
  );

  const edit = (patch: Partial<SettingsForm>) => {
    setForm((f) => (f ? { ...f, ...patch } : f));
    setSaveError(null);
  };

  const revert = () => {
    if (!baseline) return;
    setForm(formFromView(baseline));
    setCode({ typed: "", removal: false });
    setShowCode(false);
    setSaveError(null);
    setAdd({ fingerprint: "", name: "" });
    setAddError(null);
  };

  const payloadNotEmpty = built ? !built.empty : false;
  const canSave =
    !saving && !!form && !!settings && !validation && (settings.needs_review === true || payloadNotEmpty);

  // The question goes with the session it was about.
  useEffect(() => {
    if (!props.session) setConfirmRestart(false);
  }, [props.session]);

  // A change that restarts sharing ends a live session: the user hears of it and chooses first.
  const askThenSave = () => {
    if (running && props.session && built?.restart && !validation) setConfirmRestart(true);
    else void save();
  };

  const save = async () => {
    setConfirmRestart(false);
    if (!baseline || !form || !built) return;
    if (validation) {
      setSaveError(validation);
      return;
    }
    const before = document.activeElement as HTMLElement | null;
    setSaving(true);
    setSaveError(null);
    try {
      const reply = await commands.settingsSet(built.payload, newPinArgument(code));
      callbacks.current.onSaved(reply);
      setLastWarning(reply.warning ?? null);
      const view = reply.settings as unknown as SettingsView;
      setBaseline(view);
      setForm(formFromView(view));
      setCode({ typed: "", removal: false });
      setShowCode(false);
      if (reply.warning) panel.current?.scrollTo?.({ top: 0 });
    } catch (e) {
      const msg = e instanceof Error ? e.message : "";
      setSaveError(msg || "Ayarlar kaydedilemedi.");
    } finally {
      setSaving(false);
      window.setTimeout(() => {
        const now = document.activeElement as HTMLElement | null;
        const lost = !now || now === document.body || !now.isConnected || (now as HTMLButtonElement).disabled;
        if (!lost) return;
        if (before && before.isConnected && !(before as HTMLButtonElement).disabled) before.focus();
        else heading.current?.focus();
      }, 0);
    }
  };

  const selectTab = (id: SectionId, focus: boolean) => {
    setTab(id);
    if (focus) window.setTimeout(() => tabRefs.current[id]?.focus(), 0);
  };

  const onTabKey = (e: KeyboardEvent<HTMLButtonElement>, i: number) => {
    const n = SECTIONS.length;
    let next = -1;
    if (e.key === "ArrowRight") next = (i + 1) % n;
    else if (e.key === "ArrowLeft") next = (i - 1 + n) % n;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = n - 1;
    if (next < 0) return;
    e.preventDefault();
    selectTab(SECTIONS[next].id, true);
  };

  const status = footerStatus({
    saveError,
    validation,
    running,
    restart: built?.restart ?? false,
    payloadNotEmpty,
    devicePending: devicePending(add),
    lastWarning,
  });

  const ready = settings && form && baseline;

  return (
    <div className="page settings-page">
      <PageHeader ref={heading} title="Ayarlar" />
      <div className="settings-tabs" role="tablist" aria-label="Ayar bölümleri">
        {SECTIONS.map((s, i) => (
          <button
            key={s.id}
            ref={(el) => {
              tabRefs.current[s.id] = el;
            }}
            id={`ayar-sekme-${s.id}`}
            type="button"
            role="tab"
            aria-selected={tab === s.id}
            aria-controls="ayar-paneli"
            tabIndex={tab === s.id ? 0 : -1}
            className={`settings-tab${tab === s.id ? " settings-tab-on" : ""}`}
            onClick={() => selectTab(s.id, false)}
            onKeyDown={(e) => onTabKey(e, i)}
          >
            {s.label}
          </button>
        ))}
      </div>
      <div
        ref={panel}
        id="ayar-paneli"
        role="tabpanel"
        aria-labelledby={`ayar-sekme-${tab}`}
        className="settings-panel"
        tabIndex={-1}
      >
        {!ready ? (
          <p className="settings-loading">Ayarlar yükleniyor…</p>
        ) : (
          <div className="settings-content" {...(saving ? { inert: "" } : {})}>
            {lastWarning ? (
              <Alert tone="warn" title="Kaydedildi, ancak:">
                {lastWarning}
              </Alert>
            ) : null}
            {settings.needs_review ? (
              <Alert tone="warn" title="Ayarları gözden geçirin">
                Ayar dosyası bozulmuştu ve yeniden oluşturuldu. Bölümleri kontrol edip Kaydet’e basın; o zamana kadar paylaşım açılmaz.
              </Alert>
            ) : null}
            {settings.pin_unreadable ? (
              <Alert
                tone="warn"
                title="Erişim kodu okunamıyor"
                actions={
                  tab !== "guvenlik" ? (
                    <Button size="sm" onClick={() => selectTab("guvenlik", true)}>
                      Güvenlik bölümü
                    </Button>
                  ) : undefined
                }
              >
                Kayıtlı kod bu kullanıcı hesabıyla açılamıyor. Yeni bir kod belirleyin ya da kodu kaldırın; o zamana kadar paylaşım açılmaz.
              </Alert>
            ) : null}
            {tab === "genel" ? (
              <GeneralSection form={form} edit={edit} theme={props.theme} onTheme={props.onTheme} updatesPanel={props.updatesPanel} />
            ) : null}
            {tab === "guvenlik" ? (
              <SecuritySection
                settings={settings}
                form={form}
                edit={edit}
                code={code}
                setCode={(c) => {
                  setCode(c);
                  setSaveError(null);
                }}
                showCode={showCode}
                setShowCode={setShowCode}
                add={add}
                setAdd={setAdd}
                addError={addError}
                onAdd={() => {
                  const r = addAllowedDevice(form, add);
                  if (!r.ok) {
                    setAddError(r.error);
                    return;
                  }
                  setForm(r.form);
                  setAdd({ fingerprint: "", name: "" });
                  setAddError(null);
                  setSaveError(null);
                }}
                clearAddError={() => setAddError(null)}
              />
            ) : null}
            {tab === "goruntu" ? <VideoSection form={form} edit={edit} monitors={monitors} monitorsFailed={monitorsFailed} /> : null}
            {tab === "dosya" ? <FileSection settings={settings} form={form} edit={edit} /> : null}
            {tab === "ag" ? (
              <NetworkSection
                settings={settings}
                form={form}
                edit={edit}
                addresses={addresses}
                serverOpen={serverOpen}
                toggleServer={() => setServerOpen((o) => !o)}
              />
            ) : null}
          </div>
        )}
      </div>
      <div className="settings-footer">
        <div
          className={`settings-status settings-status-${status.tone}`}
          aria-live="polite"
          role={status.tone === "error" ? "alert" : undefined}
        >
          {status.tone === "pending" ? <StatusDot tone="warn" /> : null}
          <span>{status.text}</span>
        </div>
        <Button disabled={!dirty || saving} onClick={revert}>
          Değişiklikleri geri al
        </Button>
        <Button variant="primary" disabled={!canSave} onClick={askThenSave}>
          {saving ? "Kaydediliyor…" : "Kaydet"}
        </Button>
      </div>
      {confirmRestart && props.session ? (
        <RestartQuestion session={props.session} onSave={() => void save()} onBack={() => setConfirmRestart(false)} />
      ) : null}
    </div>
  );
}

// Asked before a save that restarts sharing while someone is connected: saving disconnects them.
function RestartQuestion({ session, onSave, onBack }: { session: HostSession; onSave: () => void; onBack: () => void }) {
  const name = cleanText(session.viewer_name ?? "", 40);
  const number = formatDeviceId(session.device_id);
  const who = name ? `${name} (${number})` : number || "Bir kişi";
  return (
    <Dialog
      open
      width={480}
      role="alertdialog"
      title="Bağlı kişinin bağlantısı kesilecek"
      description={`${who} şu anda bu bilgisayara bağlı. Bu değişiklik paylaşımı yeniden başlatır: kaydederseniz bağlantısı kesilir ve yeniden bağlanması gerekir.`}
      onClose={onBack}
      initialFocus=".restart-question-back"
      footer={
        <>
          <Button className="restart-question-back" onClick={onBack}>
            Geri dön
          </Button>
          <Button variant="danger" onClick={onSave}>
            Kaydet ve bağlantıyı kes
          </Button>
        </>
      }
    />
  );
}

type Edit = (patch: Partial<SettingsForm>) => void;

function Group({ title, description, children }: { title: string; description?: ReactNode; children: ReactNode }) {
  return (
    <section className="settings-group">
      <h2 className="settings-group-title">{title}</h2>
      {description ? <p className="settings-group-description">{description}</p> : null}
      {children}
    </section>
  );
}

function GeneralSection({
  form,
  edit,
  theme,
  onTheme,
  updatesPanel,
}: {
  form: SettingsForm;
  edit: Edit;
  theme: Theme;
  onTheme: (t: Theme) => void;
  updatesPanel?: ReactNode;
}) {
  return (
    <>
      <Group title="Adlar" description="Bağlantı sırasında karşı tarafın gördüğü adlar.">
        <FormField label="Bu bilgisayarın adı" hint="Bağlanan kişi bu adı görür.">
          {({ id, describedBy }) => (
            <TextField id={id} aria-describedby={describedBy} maxLength={64} value={form.host_name} onChange={(e) => edit({ host_name: e.target.value })} />
          )}
        </FormField>
        <FormField label="Başkasına bağlanırken görünen adım" hint="Karşı tarafın onay penceresinde bu ad yazar.">
          {({ id, describedBy }) => (
            <TextField id={id} aria-describedby={describedBy} maxLength={64} value={form.viewer_name} onChange={(e) => edit({ viewer_name: e.target.value })} />
          )}
        </FormField>
      </Group>
      <Group title="Görünüm" description="Seçim hemen uygulanır; Kaydet’e basmanız gerekmez.">
        <Segmented<Theme>
          label="Görünüm"
          value={theme}
          onChange={onTheme}
          options={[
            { value: "sistem", label: "Sistemle aynı" },
            { value: "acik", label: "Açık" },
            { value: "koyu", label: "Koyu" },
          ]}
        />
      </Group>
      {updatesPanel ? (
        <>
          <hr className="settings-rule" />
          {updatesPanel}
        </>
      ) : null}
    </>
  );
}

function SecuritySection(p: {
  settings: SettingsView;
  form: SettingsForm;
  edit: Edit;
  code: CodeState;
  setCode: (c: CodeState) => void;
  showCode: boolean;
  setShowCode: (v: boolean) => void;
  add: AddFields;
  setAdd: (a: AddFields) => void;
  addError: string | null;
  onAdd: () => void;
  clearAddError: () => void;
}) {
  const { settings, form, edit, code } = p;
  const state = settings.pin_unreadable ? "Kayıtlı kod okunamıyor" : settings.pin_enabled ? "Açık" : "Kapalı";
  const codeError = code.typed !== "" && !codeValid(code.typed) ? CODE_MESSAGE : undefined;
  const emptyAllow = form.allowlist_enabled && form.allowed.length === 0;
  const savedEmpty = settings.allowlist_enabled === true && (settings.allowed_devices ?? []).length === 0;
  return (
    <>
      <Group
        title="Erişim kodu (PIN)"
        description={
          <>
            Kod açıkken bağlanmak isteyen kişi önce bu kodu yazmak zorundadır; kodu bilmeyenin isteği ekranınıza hiç gelmez. Kod 6 rakam
            olabilir; daha güvenli olması için en az 8 harf ve rakamdan oluşan uzun bir kod da yazabilirsiniz. Şu anki durum:{" "}
            <strong>{state}</strong>
          </>
        }
      >
        {code.removal ? (
          <Alert
            tone="warn"
            actions={
              <Button size="sm" onClick={() => p.setCode({ typed: "", removal: false })}>
                Geri al
              </Button>
            }
          >
            Erişim kodu kaldırılacak. Uygulamak için Kaydet’e basın.
          </Alert>
        ) : (
          <FormField
            label={settings.pin_enabled ? "Yeni kod" : "Kod belirle"}
            hint={settings.pin_enabled ? "Değiştirmek istemiyorsanız boş bırakın." : "Kod kullanmak istemiyorsanız boş bırakın."}
            error={codeError}
          >
            {({ id, describedBy, invalid }) => (
              <div className="settings-code">
                <TextField
                  id={id}
                  aria-describedby={describedBy}
                  aria-invalid={invalid || undefined}
                  type={p.showCode ? "text" : "password"}
                  autoComplete="new-password"
                  autoCapitalize="off"
                  spellCheck={false}
                  placeholder="6 rakam ya da uzun kod"
                  value={code.typed}
                  onChange={(e) => p.setCode({ typed: filterCode(e.target.value), removal: false })}
                />
                <IconButton label={p.showCode ? "Kodu gizle" : "Kodu göster"} onClick={() => p.setShowCode(!p.showCode)}>
                  <Icon name="eye" />
                </IconButton>
              </div>
            )}
          </FormField>
        )}
        {!code.removal && (settings.pin_enabled || settings.pin_unreadable) ? (
          <Button variant="danger" size="sm" onClick={() => p.setCode({ typed: "", removal: true })}>
            Kodu kaldır
          </Button>
        ) : null}
      </Group>
      <Group title="Kimler bağlanabilir">
        <SwitchRow
          title="Yalnızca izin verdiğim cihazlar bağlanabilsin"
          description="Açıkken listede olmayan cihazların isteği ekranınıza gelmez. Listedeki cihazlar için de her seferinde onayınız istenir."
          checked={form.allowlist_enabled}
          onChange={(v) => edit({ allowlist_enabled: v })}
        />
        {emptyAllow ? (
          <Alert tone="warn">
            {"Bu seçenek açık ama izin listesinde hiç cihaz yok" +
              (savedEmpty ? ": şu anda bu bilgisayara kimse bağlanamıyor" : "") +
              ". Aşağıdan bir cihaz ekleyin ya da seçeneği kapatın; liste boşken ayarlar kaydedilemez."}
          </Alert>
        ) : null}
        <h3 className="settings-subtitle">İzin verilen cihazlar</h3>
        <DeviceList
          label="İzin verilen cihazlar"
          rules={form.allowed}
          saved={settings.allowed_devices ?? []}
          emptyText="Listede cihaz yok."
          onRemove={(fp) => edit({ allowed: form.allowed.filter((r) => r.fingerprint_hex !== fp) })}
        />
        <div className="device-add">
          <TextField
            className="mono"
            placeholder="Cihazın parmak izi (tamamı)"
            aria-label="Eklenecek cihazın parmak izi"
            spellCheck={false}
            value={p.add.fingerprint}
            onChange={(e) => {
              p.setAdd({ ...p.add, fingerprint: e.target.value });
              p.clearAddError();
            }}
          />
          <TextField
            placeholder="Ad (isteğe bağlı)"
            aria-label="Eklenecek cihaz için ad"
            maxLength={64}
            value={p.add.name}
            onChange={(e) => p.setAdd({ ...p.add, name: e.target.value })}
          />
          <Button disabled={p.add.fingerprint.trim() === ""} onClick={p.onAdd}>
            Ekle
          </Button>
        </div>
        {p.addError ? <p className="field-error">{p.addError}</p> : null}
        <h3 className="settings-subtitle">Engellenen cihazlar</h3>
        <DeviceList
          label="Engellenen cihazlar"
          rules={form.blocked}
          saved={settings.blocked_devices ?? []}
          emptyText="Engellenen cihaz yok. Bir cihazı, bağlantı isteği penceresindeki “Engelle” düğmesiyle engelleyebilirsiniz."
          onRemove={(fp) => edit({ blocked: form.blocked.filter((r) => r.fingerprint_hex !== fp) })}
        />
      </Group>
    </>
  );
}

function VideoSection({
  form,
  edit,
  monitors,
  monitorsFailed,
}: {
  form: SettingsForm;
  edit: Edit;
  monitors: Monitor[];
  monitorsFailed: boolean;
}) {
  return (
    <>
      <Group
        title="Görüntü kalitesi"
        description={`${QUALITY_TEXT[form.quality]} Bu ayar, bu bilgisayarın ekranı paylaşılırken geçerlidir.`}
      >
        <Segmented<Quality>
          label="Görüntü kalitesi"
          value={form.quality}
          onChange={(q) => edit({ quality: q })}
          options={[
            { value: "low", label: "Düşük" },
            { value: "balanced", label: "Dengeli" },
            { value: "high", label: "Yüksek" },
          ]}
        />
      </Group>
      <Group title="Paylaşılacak ekran">
        <div role="radiogroup" aria-label="Paylaşılacak ekran" className="monitor-list">
          {monitors.length === 0 ? (
            <p className="settings-empty">
              {monitorsFailed ? "Ekran listesi alınamadı; paylaşımda ana ekran kullanılır." : "Ekran listesi yükleniyor…"}
            </p>
          ) : (
            monitors.map((m) => (
              <label key={m.index} className="monitor-row">
                <input
                  type="radio"
                  name="paylasilacak-ekran"
                  checked={m.index === form.monitor_index}
                  onChange={() => edit({ monitor_index: m.index })}
                />
                <span>{m.primary ? "Ana ekran" : `Ekran ${m.index + 1}`}</span>
                <span className="monitor-size">{`${m.width}×${m.height}`}</span>
              </label>
            ))
          )}
        </div>
      </Group>
    </>
  );
}

function FileSection({ settings, form, edit }: { settings: SettingsView; form: SettingsForm; edit: Edit }) {
  const def = settings.share_dir_default ?? "İndirilenler\\Molvenia Paylaşım";
  return (
    <Group
      title="Dosya paylaşımı"
      description="Açıkken, bağlantısını onayladığınız kişi yalnızca aşağıdaki klasördeki dosyaları alabilir ve bu klasöre dosya gönderebilir. Bilgisayarınızın başka hiçbir yerine erişemez."
    >
      <SwitchRow title="Dosya paylaşımı açık" checked={form.file_sharing} onChange={(v) => edit({ file_sharing: v })} />
      <FormField
        label="Paylaşılan klasör"
        hint={
          <>
            Boş bırakırsanız şu klasör kullanılır: <code>{def}</code>. Size gönderilen dosyalar bu klasörün içindeki “Gelen Dosyalar”
            klasörüne kaydedilir.
          </>
        }
      >
        {({ id, describedBy }) => (
          <div className="settings-inline">
            <TextField
              id={id}
              aria-describedby={describedBy}
              className="mono"
              placeholder={settings.share_dir_default ?? undefined}
              disabled={!form.file_sharing}
              value={form.share_dir}
              onChange={(e) => edit({ share_dir: e.target.value })}
            />
            {form.share_dir !== "" ? <Button onClick={() => edit({ share_dir: "" })}>Varsayılan</Button> : null}
          </div>
        )}
      </FormField>
    </Group>
  );
}

function NetworkSection({
  settings,
  form,
  edit,
  addresses,
  serverOpen,
  toggleServer,
}: {
  settings: SettingsView;
  form: SettingsForm;
  edit: Edit;
  addresses: LocalAddress[];
  serverOpen: boolean;
  toggleServer: () => void;
}) {
  const bindKnown = form.bind_addr === "" || addresses.some((a) => a.ip === form.bind_addr);
  return (
    <>
      <Group
        title="İnternet üzerinden bağlantı"
        description="Açıkken bu bilgisayara cihaz numarasıyla başka ağlardan da ulaşılabilir ve siz de başkalarına numarayla bağlanabilirsiniz. Kapalıyken yalnızca aynı ağdaki (ya da VPN’deki) bilgisayarlar bağlanır."
      >
        <SwitchRow title="İnternet üzerinden bağlantı açık" checked={form.internet_enabled} onChange={(v) => edit({ internet_enabled: v })} />
        {!settings.internet_configured ? (
          <Alert tone="warn">
            İnternet bağlantısı henüz yapılandırılmadı. Size bir sunucu adresi ve parmak izi verildiyse aşağıdaki “Bağlantı sunucusu” bölümüne yazın.
          </Alert>
        ) : null}
      </Group>
      <Group title="Yerel ağ">
        <FormField label="Bağlantı noktası" hint="Varsayılan: 47624" error={portValid(form.port) ? undefined : PORT_MESSAGE}>
          {({ id, describedBy, invalid }) => (
            <TextField
              id={id}
              aria-describedby={describedBy}
              aria-invalid={invalid || undefined}
              inputMode="numeric"
              maxLength={5}
              value={form.port}
              onChange={(e) => edit({ port: filterPort(e.target.value) })}
            />
          )}
        </FormField>
        <FormField label="Paylaşım hangi ağ bağlantısında açılsın" hint="Emin değilseniz “Tüm ağ bağlantıları”nda bırakın.">
          {({ id, describedBy }) => (
            <SelectList id={id} aria-describedby={describedBy} value={form.bind_addr} onChange={(e) => edit({ bind_addr: e.target.value })}>
              <option value="">Tüm ağ bağlantıları</option>
              {addresses.map((a) => (
                <option key={a.ip} value={a.ip}>
                  {a.name ? `${a.ip} — ${cleanText(a.name, 40)}` : a.ip}
                </option>
              ))}
              {!bindKnown ? <option value={form.bind_addr}>{`${form.bind_addr} — şu an bu bilgisayarda yok`}</option> : null}
            </SelectList>
          )}
        </FormField>
      </Group>
      <button type="button" className="settings-disclosure" aria-expanded={serverOpen} onClick={toggleServer}>
        <Icon name="arrow" className={serverOpen ? "turned" : undefined} />
        Bağlantı sunucusu (gelişmiş)
      </button>
      {serverOpen ? (
        <div className="settings-server">
          <p className="settings-group-description">
            Bilgisayarların birbirini internette bulmasını sağlayan sunucu. Görüntü ve dosyalar uçtan uca şifrelidir; sunucu içeriği göremez. Şu an
            kullanılan:{" "}
            {settings.internet_configured ? <code>{settings.rendezvous_server}</code> : "tanımlı değil"}
            {settings.rendezvous_custom ? " (sizin girdiğiniz)" : ""}
          </p>
          <FormField label="Sunucu adresi" hint={serverHint(settings.rendezvous_builtin !== false)}>
            {({ id, describedBy }) => (
              <TextField
                id={id}
                aria-describedby={describedBy}
                className="mono"
                maxLength={260}
                spellCheck={false}
                value={form.rendezvous_server}
                onChange={(e) => edit({ rendezvous_server: e.target.value })}
              />
            )}
          </FormField>
          <FormField
            label="Sunucu parmak izi"
            hint="Size verilen 64 karakterlik değeri eksiksiz yapıştırın. Yanlış değerle internet bağlantısı kurulmaz."
            error={fingerprintAcceptable(form.rendezvous_fingerprint) ? undefined : FINGERPRINT_MESSAGE}
          >
            {({ id, describedBy, invalid }) => (
              <TextField
                id={id}
                aria-describedby={describedBy}
                aria-invalid={invalid || undefined}
                className="mono"
                spellCheck={false}
                value={form.rendezvous_fingerprint}
                onChange={(e) => edit({ rendezvous_fingerprint: e.target.value })}
              />
            )}
          </FormField>
        </div>
      ) : null}
    </>
  );
}

const sectionOf = (s: string): SectionId => (SECTIONS.some((x) => x.id === s) ? (s as SectionId) : "genel");

// The settings page with what the frame holds for it.
export function SettingsPage() {
  const f = useFrame();
  return (
    <SettingsEditor
      settings={f.settings as unknown as SettingsView | null}
      section={sectionOf(f.settingsSection)}
      sectionRequest={f.settingsRequest}
      running={f.hostState?.running === true}
      session={f.hostState?.session ?? null}
      theme={f.theme}
      onTheme={f.setTheme}
      updatesPanel={<UpdatesSection state={f.updateState as never} />}
      onSaved={f.onSettingsSaved}
      onDirtyChange={f.setSettingsUnsaved}
      onSavingChange={f.setSettingsSaving}
    />
  );
}
