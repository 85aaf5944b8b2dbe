// Terminal output the page has taken in but xterm has not drawn yet, over
// all panes. Past the high mark the window shell is told, and sessions hold
// their output back (in the SSH channel's window) until the terminals are
// down to the low mark. Without it a fast `cat` piles up in xterm's write
// buffer, which drops data past its own limit.

export const HIGH_MARK = 8 * 1024 * 1024;
export const LOW_MARK = 1024 * 1024;

export interface FlowHandle {
  /** Counts `n` bytes handed to the terminal; call the result once it has drawn them. */
  written(n: number): () => void;
  /** The terminal is gone: what it still held no longer counts. */
  dispose(): void;
}

export class OutputFlow {
  #pending = 0;
  #behind = false;

  constructor(private readonly report: (bytes: number) => void) {}

  get pending(): number {
    return this.#pending;
  }

  open(): FlowHandle {
    let held = 0;
    let open = true;
    return {
      written: (n) => {
        if (!open || n <= 0) return () => {};
        held += n;
        this.#change(n);
        let done = false;
        return () => {
          if (done || !open) return;
          done = true;
          held -= n;
          this.#change(-n);
        };
      },
      dispose: () => {
        if (!open) return;
        open = false;
        this.#change(-held);
        held = 0;
      },
    };
  }

  #change(delta: number): void {
    this.#pending += delta;
    if (!this.#behind && this.#pending > HIGH_MARK) {
      this.#behind = true;
      this.report(this.#pending);
    } else if (this.#behind && this.#pending <= LOW_MARK) {
      this.#behind = false;
      this.report(0);
    }
  }
}
