// How often a pane may write to its widget. Each write that changes the
// screen costs a redraw of the pane, and a redraw of a large pane full of
// coloured text takes the page's main thread for a long while with the
// widget's own (non-GPU) renderer. A pane that streams output therefore
// writes at most a budget of text per turn, and rests after a turn once its
// output is drawn, for as long as the turn took (within bounds); meanwhile
// the thread is free, so another pane's echo shows within a frame. A pane
// that writes now and then (an echo, a prompt) stays under the budget and
// writes at once. What a streaming pane cannot write in time waits in its
// queue, where the usual catch-up from the daemon's screen replaces it.

/** Text a pane may write per turn before it must rest. */
export const PACE_BUDGET = 32 * 1024;
/** Shortest rest in milliseconds after a turn that used up the budget; the longest is twice it. */
export const PACE_REST = 250;
/** Turns' worth of text a pane may hold unwritten; beyond it the pane catches up from the screen. */
export const PACE_BACKLOG_TURNS = 2;

export class WritePacer {
  // Long ago: the first write starts a turn.
  #turnStart = -1e12;
  #drawnAt = -1e12;
  #wroteAt = -1e12;
  #used = 0;

  constructor(
    readonly now: () => number,
    readonly budget = PACE_BUDGET,
    readonly rest = PACE_REST,
  ) {}

  /** Held text beyond this is skipped: the daemon's screen comes sooner than its turns would. */
  get backlog(): number {
    return this.budget * PACE_BACKLOG_TURNS;
  }

  /**
   * Milliseconds until the pane may write again; 0 when it may write now.
   * While a spent turn is not yet drawn it is the shortest rest; `drawn`
   * says when to ask again sooner.
   */
  wait(): number {
    const t = this.now();
    // Drawn since its last write: a drawing of an earlier write says nothing
    // of how long the turn took.
    const drawn = this.#drawnAt >= this.#wroteAt;
    const took = drawn ? this.#drawnAt - this.#turnStart : 0;
    const until = this.#drawnAt + Math.min(2 * this.rest, Math.max(this.rest, took));
    // A turn under its budget ends after the shortest rest, so that steady
    // light output never adds up to a spent budget.
    const spent = this.#used >= this.budget;
    if (spent ? drawn && t >= until : t - this.#turnStart >= this.rest) {
      this.#turnStart = t;
      this.#used = 0;
      return 0;
    }
    if (!spent) return 0;
    return drawn ? until - t : this.rest;
  }

  /** Text the current turn may still write (at least 1: the write that crosses the budget goes). */
  get room(): number {
    return Math.max(1, this.budget - this.#used);
  }

  /** When the pane last wrote. */
  get wroteAt(): number {
    return this.#wroteAt;
  }

  /** Counts text written in the current turn. */
  wrote(length: number): void {
    this.#used += length;
    this.#wroteAt = this.now();
  }

  /** The widget has drawn all that was written. */
  drawn(): void {
    this.#drawnAt = this.now();
  }
}

/** How long a key typed into one pane holds back the other panes' large writes, in milliseconds. */
export const TYPING_HOLD = 150;
/** Once the key's echo is drawn, a held pane writes when it last wrote at least this long ago. */
export const TYPING_SHARE = 250;
/** A pane held back this long since its last write writes all the same. */
export const TYPING_HOLD_MAX = 1000;
/** Text a write holds at least to be held back: an echo or a prompt is shorter. */
export const TYPING_HOLD_TEXT = 1024;

/**
 * Keys typed into a pane, for the other panes of the page. Without a GPU a
 * large write to a pane is drawn on the page's thread for a long while, and
 * a key typed meanwhile waits for it, echo and all. So after a key the other
 * panes hold their large writes back until its echo is drawn; a pane that
 * streams output then writes in the gap before the next key, a few times a
 * second, and at once when the typing pauses.
 */
export class TypingHold {
  #pane: unknown = null;
  #typedAt = -1e12;
  #shown = true;
  #waiting = new Set<() => void>();

  constructor(
    readonly now: () => number,
    readonly hold = TYPING_HOLD,
    readonly share = TYPING_SHARE,
    readonly longest = TYPING_HOLD_MAX,
  ) {}

  /** A key went to `pane`. */
  typed(pane: unknown): void {
    this.#pane = pane;
    this.#typedAt = this.now();
    this.#shown = false;
  }

  /** `pane` has drawn what it was given. */
  drawn(pane: unknown): void {
    if (pane !== this.#pane || this.#shown) return;
    this.#shown = true;
    const waiting = [...this.#waiting];
    this.#waiting.clear();
    for (const wake of waiting) wake();
  }

  /**
   * Milliseconds until `pane`, which last wrote at `wroteAt`, may write a
   * large write; 0 when it may now. While held it is also woken (`wake`)
   * once the echo is drawn.
   */
  wait(pane: unknown, wroteAt: number, wake?: () => void): number {
    if (pane === this.#pane) return 0;
    const t = this.now();
    const paused = this.#typedAt + this.hold;
    const forced = wroteAt + this.longest;
    const shared = this.#shown ? wroteAt + this.share : Infinity;
    const until = Math.min(paused, forced, shared);
    if (t >= until) return 0;
    if (!this.#shown && wake) this.#waiting.add(wake);
    return until - t;
  }

  /** A pane that goes away no longer waits. */
  forget(wake: () => void): void {
    this.#waiting.delete(wake);
  }
}
