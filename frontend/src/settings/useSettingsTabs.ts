import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { SECTIONS, tabKeyTarget, type SectionId } from "./tabs";

// The section shown: the one the frame asks for (asked again, it is shown again), or the tab the
// user picks by pointer or keys; a pick by keys moves the focus to the tab too.
export function useSettingsTabs(section: SectionId, sectionRequest: number) {
  const [tab, setTab] = useState<SectionId>(section);
  const tabRefs = useRef<Partial<Record<SectionId, HTMLButtonElement | null>>>({});

  useEffect(() => {
    setTab(section);
  }, [section, sectionRequest]);

  const selectTab = (id: SectionId, focus: boolean) => {
    setTab(id);
    if (focus) window.setTimeout(() => tabRefs.current[id]?.focus(), 0);
  };

  const onTabKey = (e: KeyboardEvent<HTMLButtonElement>, i: number) => {
    const next = tabKeyTarget(e.key, i, SECTIONS.length);
    if (next < 0) return;
    e.preventDefault();
    selectTab(SECTIONS[next].id, true);
  };

  return { tab, tabRefs, selectTab, onTabKey };
}
