import { useFrame } from "../app/FrameContext";
import { SECTIONS, SettingsPage as Settings, type SectionId } from "../settings/SettingsPage";
import type { SettingsView } from "../settings/form";
import { UpdatesSection } from "../updates/UpdateScreens";

const sectionOf = (s: string): SectionId => (SECTIONS.some((x) => x.id === s) ? (s as SectionId) : "genel");

// The settings page with what the frame holds for it.
export function SettingsPage() {
  const f = useFrame();
  return (
    <Settings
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
