import { PageHeader } from "../components";

// Slot for the settings page: the frame gives it the settings, the requested section and its
// counter, the theme, and takes back its unsaved and saving flags and the saved reply
// (setSettingsUnsaved, setSettingsSaving, onSettingsSaved of the frame).
export function SettingsPage() {
  return (
    <div className="page page-settings">
      <PageHeader title="Ayarlar" />
    </div>
  );
}
