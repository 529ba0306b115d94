// Masks what must not leave this computer inside a pasted support text:
// addresses, long hexadecimal runs (fingerprints, keys), key-like groups and
// token-like runs.

const RULES: ReadonlyArray<[RegExp, string]> = [
  [/\b\d{1,3}(?:\.\d{1,3}){3}(?::\d+)?\b/g, "[adres]"],
  [/(?<![A-Za-z0-9_:])(?:[0-9a-f]{1,4})?(?:::?[0-9a-f]{1,4}){2,}(?:::)?(?![A-Za-z0-9_:])/gi, "[adres]"],
  [/\b[0-9A-Fa-f]{16,}\b/g, "[gizli]"],
  [/\b[A-Z0-9]{4,6}(?:-[A-Z0-9]{4,6}){2,}\b/g, "[gizli]"],
  [/\beyJ[A-Za-z0-9_-]{10,}(?:\.[A-Za-z0-9_-]+)*/g, "[gizli]"],
];

export function redactSupportText(text: string): string {
  let out = text;
  for (const [pattern, mask] of RULES) out = out.replace(pattern, mask);
  return out;
}
