// The settings page's five sections, each a group of fields over the form.

import type { ReactNode } from "react";
import {
  Alert,
  Button,
  FormField,
  Icon,
  IconButton,
  Segmented,
  SelectList,
  SwitchRow,
  TextField,
} from "../components";
import type { Theme } from "../frame/theme";
import { cleanText } from "../text/format";
import { DeviceList } from "./DeviceList";
import {
  CODE_MESSAGE,
  FINGERPRINT_MESSAGE,
  PORT_MESSAGE,
  codeValid,
  filterCode,
  filterPort,
  fingerprintAcceptable,
  portValid,
  type AddFields,
  type CodeState,
  type Quality,
  type SettingsForm,
  type SettingsView,
} from "./form";
import type { LocalAddress, Monitor } from "./useLocalFacts";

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

export function GeneralSection({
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

export function SecuritySection(p: {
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
          emptyText="Engellenen cihaz yok. Bir cihazı, bağlantı isteği penceresindeki “Bu cihazı engelle” düğmesiyle engelleyebilirsiniz."
          onRemove={(fp) => edit({ blocked: form.blocked.filter((r) => r.fingerprint_hex !== fp) })}
        />
      </Group>
    </>
  );
}

export function VideoSection({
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

export function FileSection({ settings, form, edit }: { settings: SettingsView; form: SettingsForm; edit: Edit }) {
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

export function NetworkSection({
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
