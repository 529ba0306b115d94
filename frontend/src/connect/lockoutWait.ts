// The host tells how long its access-code lock (or its cool-down after a refusal) lasts only in
// its sentence: "… 60 saniye sonra tekrar deneyin.", "… yaklaşık 5 dakika sonra …". The page
// reads that wait out of the sentence so that it can count it down and drop the message when the
// wait is over, instead of showing a number that is stale a second later.

const WAIT = /(yaklaşık )?([0-9]{1,7}) (saniye|dakika|saat) sonra/;
const UNIT_S: Record<string, number> = { saniye: 1, dakika: 60, saat: 3600 };

// The wait a host's sentence names, in seconds, or null when it names none.
export function waitInMessage(message: string): number | null {
  const m = WAIT.exec(message);
  if (!m) return null;
  const s = Number(m[2]) * UNIT_S[m[3]];
  return s > 0 ? s : null;
}

// A wait as the host words it: seconds up to 90, then about so many minutes, then hours.
export function formatWait(seconds: number): string {
  const s = Math.max(1, Math.ceil(seconds));
  if (s <= 90) return `${s} saniye`;
  if (s <= 5400) return `yaklaşık ${Math.ceil(s / 60)} dakika`;
  return `yaklaşık ${Math.ceil(s / 3600)} saat`;
}

// The host's sentence with the wait that is left in place of the one it named.
export function messageWithWait(message: string, secondsLeft: number): string {
  return message.replace(WAIT, () => `${formatWait(secondsLeft)} sonra`);
}

// How long until the worded wait changes (or ends), so that nothing runs while it reads the same.
export function msUntilWaitChanges(msLeft: number): number {
  if (msLeft <= 0) return 0;
  const s = Math.ceil(msLeft / 1000);
  const step = s <= 90 ? 1 : s <= 5400 ? 60 : 3600;
  // The wording reads the same while the seconds left stay above the step below them; past 90 s
  // the next change comes at the latest where seconds are counted one by one.
  const boundary = (Math.ceil(s / step) - 1) * step;
  const floorS = step === 1 ? boundary : Math.max(boundary, step === 60 ? 90 : 5400);
  return Math.max(1, msLeft - floorS * 1000);
}
