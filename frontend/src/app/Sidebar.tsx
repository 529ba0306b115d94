import { Icon } from "../components";
import { PAGES, type View } from "../frame/navigation";

// The window's main menu. Opening the settings from another page starts at their first section.
export function Sidebar({ view, navigate, setSettingsSection }: { view: View; navigate: (view: View) => void; setSettingsSection: (section: string) => void }) {
  return (
    <nav className="sidebar" aria-label="Ana menü">
      <div className="brand">
        <span className="brand-mark" aria-hidden="true" />
        <span className="brand-name">T-VANO</span>
      </div>
      {PAGES.map((p) => (
        <button
          key={p.id}
          type="button"
          className={`nav-item${view === p.id ? " nav-current" : ""}`}
          aria-current={view === p.id ? "page" : undefined}
          onClick={() => {
            if (p.id === "ayarlar" && view !== "ayarlar") {
              setSettingsSection("genel");
            }
            navigate(p.id);
          }}
        >
          <Icon name={p.icon} />
          <span>{p.label}</span>
        </button>
      ))}
    </nav>
  );
}
