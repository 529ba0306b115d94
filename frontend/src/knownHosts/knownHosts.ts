// The known hosts list on the connection page: names, where one click
// connects to, and the search over the list.

import type { KnownHostView } from "../bridge/types";
import { cleanText } from "../text/format";

// The search field shows only above this many entries.
export const SEARCH_THRESHOLD = 5;

export function shownName(h: KnownHostView): string {
  return cleanText(h.host_name, 48) || "Adsız bilgisayar";
}

// A nine-digit device number reaches the host wherever it is; the last
// address only where it was last seen.
export function connectTarget(h: KnownHostView): string | null {
  if (typeof h.device_id === "string" && /^[0-9]{9}$/.test(h.device_id)) return h.device_id;
  if (typeof h.last_addr === "string" && h.last_addr.trim() !== "") return h.last_addr;
  return null;
}

const trLower = (s: string) => s.toLocaleLowerCase("tr-TR");

export function filterHosts(hosts: readonly KnownHostView[], search: string): KnownHostView[] {
  const q = trLower(search.trim());
  if (q === "") return [...hosts];
  const digits = q.replace(/[\s-]/g, "");
  const digitSearch = /^[0-9]+$/.test(digits);
  return hosts.filter(
    (h) =>
      trLower(cleanText(h.host_name, 64)).includes(q) ||
      trLower(h.last_addr ?? "").includes(q) ||
      (digitSearch && typeof h.device_id === "string" && h.device_id.includes(digits)),
  );
}
