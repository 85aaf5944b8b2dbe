// Terminal output the page has taken in but xterm has not drawn yet, per
// channel. The window shell is told how much, in steps, as it grows and as
// xterm draws it; a session holds its output back (in the SSH channel's
// window) while what waits for the page and what the page holds pass the
// shell's limit, and goes on as soon as xterm has drawn its way under it.
// Other panes keep flowing. Without it a fast `cat` piles up in xterm's write
// buffer, which drops data past its own limit. Telling only at a high and a
// low mark made the flow come in bursts: nothing arrived while xterm drew
// from one mark down to the other.

import { deliveringChannel } from "../platform/bridge";

/** Below this much undrawn a channel is never held back, so the shell hears nothing. */
export const REPORT_FROM = 1024 * 1024;
/** How far the undrawn bytes move before the shell is told again. */
export const REPORT_STEP = 256 * 1024;

export interface FlowHandle {
  /** Counts `n` bytes handed to the terminal; call the result once it has drawn them. */
  written(n: number): () => void;
  /** The terminal is gone: what it still held no longer counts. */
  dispose(): void;
}

interface ChannelFlow {
  pending: number;
  reported: number; // what the shell was told last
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
    if (!c) this.#channels.set(channel, (c = { pending: 0, reported: 0 }));
    c.pending += delta;
    const shown = c.pending > REPORT_FROM ? c.pending : 0;
    if (shown === 0 ? c.reported !== 0 : Math.abs(shown - c.reported) >= REPORT_STEP) {
      c.reported = shown;
      this.report(channel, shown);
    }
    if (c.pending === 0 && c.reported === 0) this.#channels.delete(channel);
  }
}
