// Which of two settings copies stands: the higher writeSeq is the later write; ties go to the incoming copy.
import type { Settings } from "./command";

export const seqOf = (s: Settings | null | undefined): number =>
  s && typeof s.writeSeq === "number" && s.writeSeq >= 0 ? s.writeSeq : 0;

// Past 2^53 `n + 1` rounds back to n and the native side would drop the write as stale without a word; 0 asks the
// native side to number the write itself (stored + 1).
export function nextWriteSeq(n: number): number {
  if (!Number.isSafeInteger(n) || !Number.isSafeInteger(n + 1)) return 0;
  return n + 1;
}

export function pickNewerSettings(held: Settings | null | undefined, incoming: Settings): Settings {
  return !held || seqOf(incoming) >= seqOf(held) ? incoming : held;
}

export function isNewerThanSeq(copy: Settings | null | undefined, n: number): boolean {
  return !!copy && seqOf(copy) > n;
}

export function reconcileAfterFailedSave(shown: Settings, n: number, confirmed: Settings): Settings {
  return isNewerThanSeq(shown, n) ? pickNewerSettings(shown, confirmed) : confirmed;
}
