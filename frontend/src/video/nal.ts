// The NAL units of one H.264 access unit in Annex-B form, and what the decoder needs of them.

export interface NalScan {
  // Unit types in order of appearance.
  types: number[];
  // A coded slice (type 1 or 5) is present.
  hasPicture: boolean;
  // An IDR slice (5) with a sequence (7) and a picture (8) parameter set: decoding may start here.
  entryPoint: boolean;
  // The first sequence parameter set, a copy of the whole unit.
  sps: Uint8Array | null;
}

export interface NalUnit {
  start: number;
  end: number;
  type: number;
}

export function nalUnits(data: Uint8Array): NalUnit[] {
  const units: NalUnit[] = [];
  let open = -1;
  let i = 0;
  const n = data.length;
  while (i < n) {
    let codeLength = 0;
    if (i + 2 < n && data[i] === 0 && data[i + 1] === 0 && data[i + 2] === 1) codeLength = 3;
    else if (i + 3 < n && data[i] === 0 && data[i + 1] === 0 && data[i + 2] === 0 && data[i + 3] === 1) codeLength = 4;
    // A start code counts only when at least one byte follows it.
    if (codeLength > 0 && i + codeLength < n) {
      if (open >= 0) {
        // A zero byte just before a 3-byte start code belongs to that code.
        const end = codeLength === 3 && i > open && data[i - 1] === 0 ? i - 1 : i;
        units.push({ start: open, end, type: data[open] & 31 });
      }
      open = i + codeLength;
      i = open;
      continue;
    }
    i++;
  }
  if (open >= 0 && open < n) units.push({ start: open, end: n, type: data[open] & 31 });
  return units;
}

export function scanNal(data: Uint8Array): NalScan {
  const units = nalUnits(data);
  const types = units.map((u) => u.type);
  const spsUnit = units.find((u) => u.type === 7);
  return {
    types,
    hasPicture: types.includes(1) || types.includes(5),
    entryPoint: types.includes(5) && types.includes(7) && types.includes(8),
    sps: spsUnit ? data.slice(spsUnit.start, spsUnit.end) : null,
  };
}

const hex2 = (b: number) => b.toString(16).toUpperCase().padStart(2, "0");

// "avc1." with the profile, constraint flags and level of the sequence parameter set.
export function codecString(sps: Uint8Array | null): string {
  if (!sps || sps.length < 4) return "avc1.42E01F";
  return `avc1.${hex2(sps[1])}${hex2(sps[2])}${hex2(sps[3])}`;
}

export function sameBytes(a: Uint8Array | null, b: Uint8Array | null): boolean {
  if (!a || !b || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}
