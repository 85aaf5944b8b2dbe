// Output on its way from the bridge into one pane's xterm. The bridge hands
// output over in small pieces as it arrives (it acknowledges each at once);
// xterm is handed large pieces, at most two at a time, each as soon as it
// finished the one before. xterm draws a frame between its writes, and a
// frame of a full pane costs about what parsing a few hundred KiB does: in a
// flood of 64 KiB writes xterm drew three times the frames for the same
// bytes and ran at a third of its pace. What arrives meanwhile is joined
// into the next piece, so the pieces grow with the flood and stay small
// (and a lone echo immediate) otherwise.

/** What the feed needs of xterm. */
export interface FeedTarget {
  write(bytes: Uint8Array, drawn: () => void): void;
}

/** Arrays lent by the bridge, and given back once their bytes are taken. */
export interface FeedArrays {
  take(size: number): Uint8Array;
  release(bytes: Uint8Array): void;
}

/** The most bytes handed to xterm in one write. */
export const PIECE = 512 * 1024;
/**
 * The most while the user types (in any pane): xterm parses a write whole
 * before anything else on the page runs, so a key's echo waits behind one
 * piece of another pane's flood.
 */
export const TYPING_PIECE = 64 * 1024;
/** How long after a key the smaller pieces hold. */
export const TYPING_MS = 1000;

let lastInput = -Infinity;

/** A key (or paste) went to a session: pieces stay small for a while. */
export function noteInput(now: number = performance.now()): void {
  lastInput = now;
}

/** The piece limit now: small while the user types, else PIECE. */
export function pieceLimit(now: number = performance.now()): number {
  return now - lastInput < TYPING_MS ? TYPING_PIECE : PIECE;
}
/** Writes handed to xterm and not drawn yet: one parsing while the next waits. */
export const IN_XTERM = 2;

interface Arrival {
  bytes: Uint8Array;
  at: number; // bytes of it already handed to xterm
  drawn: () => void; // counts it as drawn for the flow control
  left: number; // bytes of it not yet drawn
}

export class TerminalFeed {
  #waiting: Arrival[] = []; // not yet wholly handed to xterm, oldest first
  #undrawn: Arrival[] = []; // handed (wholly or in part) and not yet wholly drawn, oldest first
  #inXterm = 0;
  #pending = 0;
  #disposed = false;

  constructor(
    private readonly target: FeedTarget,
    private readonly arrays: FeedArrays,
    private readonly limit: () => number = () => PIECE,
  ) {}

  /** Bytes taken in and not yet drawn. */
  get pending(): number {
    return this.#pending;
  }

  /** Takes `bytes` in; `drawn` is called once all of them are drawn. */
  push(bytes: Uint8Array, drawn: () => void): void {
    if (this.#disposed) return;
    if (bytes.length === 0) {
      drawn();
      this.arrays.release(bytes);
      return;
    }
    this.#waiting.push({ bytes, at: 0, drawn, left: bytes.length });
    this.#pending += bytes.length;
    this.#pump();
  }

  /** The terminal is gone: nothing more is written, and what it held counts no more. */
  dispose(): void {
    this.#disposed = true;
    this.#waiting = [];
    this.#undrawn = [];
    this.#pending = 0;
  }

  #pump(): void {
    while (!this.#disposed && this.#inXterm < IN_XTERM && this.#waiting.length > 0) this.#handOne();
  }

  #handOne(): void {
    const limit = this.limit();
    let size = 0;
    for (const a of this.#waiting) {
      size += a.bytes.length - a.at;
      if (size >= limit) break;
    }
    size = Math.min(size, limit);
    const first = this.#waiting[0];
    let piece: Uint8Array;
    let lent: Uint8Array | null = null;
    if (first.bytes.length - first.at >= size) {
      // One arrival holds the whole piece: handed as it is, no copy.
      piece = first.bytes.subarray(first.at, first.at + size);
      this.#advance(first, size);
    } else {
      lent = this.arrays.take(size);
      piece = lent;
      let filled = 0;
      while (filled < size) {
        const a = this.#waiting[0];
        const n = Math.min(size - filled, a.bytes.length - a.at);
        lent.set(a.bytes.subarray(a.at, a.at + n), filled);
        filled += n;
        this.#advance(a, n);
      }
    }
    this.#inXterm++;
    let done = false;
    const drawn = () => {
      if (done) return;
      done = true;
      this.#inXterm--;
      if (lent) this.arrays.release(lent);
      this.#drawn(size);
      this.#pump();
    };
    try {
      this.target.write(piece, drawn);
    } catch (err) {
      drawn(); // refused output must not hold the session back
      throw err;
    }
  }

  /** `n` more bytes of `a` handed to xterm; it goes back to the bridge once drawn. */
  #advance(a: Arrival, n: number): void {
    if (a.at === 0) this.#undrawn.push(a);
    a.at += n;
    if (a.at === a.bytes.length) this.#waiting.shift();
  }

  #drawn(n: number): void {
    // Pieces are drawn in the order handed, so the oldest arrivals are the ones drawn.
    if (this.#disposed) return;
    while (n > 0 && this.#undrawn.length > 0) {
      const a = this.#undrawn[0];
      const k = Math.min(n, a.left);
      a.left -= k;
      n -= k;
      this.#pending -= k;
      if (a.left > 0) break;
      this.#undrawn.shift();
      a.drawn();
      this.arrays.release(a.bytes);
    }
  }
}
