import type { KeyboardEvent, MutableRefObject } from "react";
import { SECTIONS, type SectionId } from "./tabs";

// The settings page's tab strip: one tab in the tab order, the arrows, Home and End between them.
export function SettingsTabs(p: {
  tab: SectionId;
  tabRefs: MutableRefObject<Partial<Record<SectionId, HTMLButtonElement | null>>>;
  selectTab: (id: SectionId, focus: boolean) => void;
  onTabKey: (e: KeyboardEvent<HTMLButtonElement>, i: number) => void;
}) {
  const { tab } = p;
  return (
    <div className="settings-tabs" role="tablist" aria-label="Ayar bölümleri">
      {SECTIONS.map((s, i) => (
        <button
          key={s.id}
          ref={(el) => {
            p.tabRefs.current[s.id] = el;
          }}
          id={`ayar-sekme-${s.id}`}
          type="button"
          role="tab"
          aria-selected={tab === s.id}
          aria-controls="ayar-paneli"
          tabIndex={tab === s.id ? 0 : -1}
          className={`settings-tab${tab === s.id ? " settings-tab-on" : ""}`}
          onClick={() => p.selectTab(s.id, false)}
          onKeyDown={(e) => p.onTabKey(e, i)}
        >
          {s.label}
        </button>
      ))}
    </div>
  );
}
