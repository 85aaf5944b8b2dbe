// Terminal output the page has taken in but xterm has not drawn yet, per
// channel. Past the high mark the window shell is told, and that channel's
// session holds its output back (in the SSH channel's window) until its
// terminal is down to the low mark; other panes keep flowing. Without it a
// fast `cat` piles up in xterm's write buffer, which drops data past its own
// limit. The low mark leaves xterm a good part of a second's drawing while
// new output makes its way from the session: at 512 KiB a loaded machine
// let xterm run dry between two refills.

import { deliveringChannel } from "../platform/bridge";

export const HIGH_MARK = 4 * 1024 * 1024;
export const LOW_MARK = 2 * 1024 * 1024;

export interface FlowHandle {
  /** Counts `n` bytes handed to the terminal; call the result once it has drawn them. */
  written(n: number): () => void;
  /** The terminal is gone: what it still held no longer counts. */
  dispose(): void;
}

interface ChannelFlow {
  pending: number;
  behind: boolean;
}

export class OutputFlow {
  #channels = new Map<number, ChannelFlow>();

  /**
   * `report(channel, bytes)` tells the shell; `source()` names the channel whose
   * output is being written (the bridge knows it while it hands a message out).
   */
  constructor(
    private readonly report: (channel: number, bytes: number) => void,
    private readonly source: () => number | null = deliveringChannel,
  ) {}

  /** Undrawn bytes of one channel, or of all channels. */
  pending(channel?: number): number {
    if (channel !== undefined) return this.#channels.get(channel)?.pending ?? 0;
    let sum = 0;
    for (const c of this.#channels.values()) sum += c.pending;
    return sum;
  }

  open(): FlowHandle {
    const held = new Map<number, number>();
    let open = true;
    return {
      written: (n) => {
        const channel = this.source();
        // Output that came from no channel (local notices) is never held back.
        if (!open || n <= 0 || channel === null) return () => {};
        held.set(channel, (held.get(channel) ?? 0) + n);
        this.#change(channel, n);
        let done = false;
        return () => {
          if (done || !open) return;
          done = true;
          held.set(channel, (held.get(channel) ?? 0) - n);
          this.#change(channel, -n);
        };
      },
      dispose: () => {
        if (!open) return;
        open = false;
        for (const [channel, n] of held) this.#change(channel, -n);
        held.clear();
      },
    };
  }

  #change(channel: number, delta: number): void {
    let c = this.#channels.get(channel);
    if (!c) this.#channels.set(channel, (c = { pending: 0, behind: false }));
    c.pending += delta;
    if (!c.behind && c.pending > HIGH_MARK) {
      c.behind = true;
      this.report(channel, c.pending);
    } else if (c.behind && c.pending <= LOW_MARK) {
      c.behind = false;
      this.report(channel, 0);
    }
    if (c.pending === 0 && !c.behind) this.#channels.delete(channel);
  }
}
