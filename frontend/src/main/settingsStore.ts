// The window's settings: the copy shown, the newest copy the native side confirmed, and the one way to change
// them. Records are kept whole, so keys this page does not know travel through every save untouched.
import type { Settings } from "../shared/command";
import { nextWriteSeq, pickNewerSettings, reconcileAfterFailedSave, seqOf } from "../shared/writeOrder";

export class SettingsStore {
  displayed: Settings | null = null;
  confirmed: Settings | null = null;
  highest = 0;

  constructor(private readonly changed: () => void) {}

  get confirmedProvider(): string {
    const p = this.confirmed?.transcriptionProvider;
    return typeof p === "string" ? p : "openrouter";
  }

  adopt(incoming: Settings | null | undefined) {
    if (!incoming || typeof incoming !== "object" || Array.isArray(incoming)) return;
    this.highest = Math.max(this.highest, seqOf(incoming));
    this.confirmed = pickNewerSettings(this.confirmed, incoming);
    this.displayed = pickNewerSettings(this.displayed, incoming);
    this.changed();
  }

  nextSeq(): number {
    const seq = nextWriteSeq(Math.max(this.highest, seqOf(this.displayed), seqOf(this.confirmed)));
    if (seq !== 0) this.highest = seq;
    return seq;
  }

  // Shows the change at once, saves it, and after a refused save shows what the native side holds unless a later
  // change is already on its way. Rejects with the save's failure after the roll-back.
  async update(
    record: Settings,
    save: (s: Settings) => Promise<Settings>,
    read: () => Promise<Settings>,
  ): Promise<void> {
    const before = this.displayed;
    const seq = this.nextSeq();
    const candidate: Settings = { ...record, writeSeq: seq };
    this.displayed = candidate;
    this.changed();
    try {
      this.adopt(await save(candidate));
    } catch (failure) {
      // A write numbered 0 is numbered by the native side: nothing shown later can be told apart by number.
      const later = (s: Settings | null) => seq !== 0 && s !== candidate && seqOf(s) > seq;
      try {
        const answer = await read();
        this.highest = Math.max(this.highest, seqOf(answer));
        this.confirmed = pickNewerSettings(this.confirmed, answer);
        this.displayed =
          this.displayed && later(this.displayed)
            ? reconcileAfterFailedSave(this.displayed, seq, this.confirmed)
            : this.confirmed;
      } catch {
        if (!(this.displayed && later(this.displayed))) this.displayed = this.confirmed ?? before;
      }
      this.changed();
      throw failure;
    }
  }
}
