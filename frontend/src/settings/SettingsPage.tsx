import { useRef, type ReactNode } from "react";
import type { HostSession, SettingsSetReply } from "../bridge/types";
import { Alert, Button, Dialog, PageHeader } from "../components";
import { useFrame } from "../frame/FrameContext";
import type { Theme } from "../frame/theme";
import { cleanText, formatDeviceId } from "../text/format";
import type { SettingsView } from "./form";
import { SettingsFooter } from "./SettingsFooter";
import { FileSection, GeneralSection, NetworkSection, SecuritySection, VideoSection } from "./SettingsSections";
import { SettingsTabs } from "./SettingsTabs";
import { SECTIONS, type SectionId } from "./tabs";
import { useLocalFacts } from "./useLocalFacts";
import { useSettingsForm } from "./useSettingsForm";
import { useSettingsSave } from "./useSettingsSave";
import { useSettingsTabs } from "./useSettingsTabs";
import "./settings.css";
// After the page's own styles, so that the update section's rules follow them in the bundle.
import { UpdatesSection } from "../updates/UpdateScreens";

export { SECTIONS, type SectionId };
export { EXAMPLE_SERVER, serverHint } from "./SettingsSections";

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

// The settings page's form: its parts (the form's state, the tabs, this computer's screens and
// addresses, the save) in the order their effects ran before.
export function SettingsEditor(props: SettingsEditorProps) {
  const { settings } = props;
  const heading = useRef<HTMLHeadingElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const f = useSettingsForm(settings);
  const { form, baseline } = f;
  const { tab, tabRefs, selectTab, onTabKey } = useSettingsTabs(props.section, props.sectionRequest);
  const { monitors, monitorsFailed, addresses } = useLocalFacts();
  const save = useSettingsSave(props, f, panel, heading);
  const { saving } = save;

  const ready = settings && form && baseline;

  return (
    <div className="page settings-page">
      <PageHeader ref={heading} title="Ayarlar" />
      <SettingsTabs tab={tab} tabRefs={tabRefs} selectTab={selectTab} onTabKey={onTabKey} />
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
            {save.lastWarning ? (
              <Alert tone="warn" title="Kaydedildi, ancak:">
                {save.lastWarning}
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
              <GeneralSection form={form} edit={f.edit} theme={props.theme} onTheme={props.onTheme} updatesPanel={props.updatesPanel} />
            ) : null}
            {tab === "guvenlik" ? (
              <SecuritySection
                settings={settings}
                form={form}
                edit={f.edit}
                code={f.code}
                setCode={f.editCode}
                showCode={f.showCode}
                setShowCode={f.setShowCode}
                add={f.add}
                setAdd={f.setAdd}
                addError={f.addError}
                onAdd={f.addDevice}
                clearAddError={() => f.setAddError(null)}
              />
            ) : null}
            {tab === "goruntu" ? <VideoSection form={form} edit={f.edit} monitors={monitors} monitorsFailed={monitorsFailed} /> : null}
            {tab === "dosya" ? <FileSection settings={settings} form={form} edit={f.edit} /> : null}
            {tab === "ag" ? (
              <NetworkSection
                settings={settings}
                form={form}
                edit={f.edit}
                addresses={addresses}
                serverOpen={f.serverOpen}
                toggleServer={() => f.setServerOpen((o) => !o)}
              />
            ) : null}
          </div>
        )}
      </div>
      <SettingsFooter status={save.status} dirty={save.dirty} saving={saving} canSave={save.canSave} onRevert={f.revert} onSave={save.askThenSave} />
      {save.confirmRestart && props.session ? (
        <RestartQuestion session={props.session} onSave={() => void save.save()} onBack={() => save.setConfirmRestart(false)} />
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
