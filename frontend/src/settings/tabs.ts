// The settings page's sections, shown one at a time under their tabs.

export type SectionId = "genel" | "guvenlik" | "goruntu" | "dosya" | "ag";

export const SECTIONS: ReadonlyArray<{ id: SectionId; label: string }> = [
  { id: "genel", label: "Genel" },
  { id: "guvenlik", label: "Güvenlik" },
  { id: "goruntu", label: "Görüntü" },
  { id: "dosya", label: "Dosya paylaşımı" },
  { id: "ag", label: "Ağ ve internet" },
];

// The tab a key moves to from tab `index` of `count`: the arrows go round, Home and End go to the
// first and the last; -1 for any other key.
export function tabKeyTarget(key: string, index: number, count: number): number {
  if (key === "ArrowRight") return (index + 1) % count;
  if (key === "ArrowLeft") return (index - 1 + count) % count;
  if (key === "Home") return 0;
  if (key === "End") return count - 1;
  return -1;
}
