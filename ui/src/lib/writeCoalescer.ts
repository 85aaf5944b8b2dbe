// One write in flight per pane; keystrokes typed meanwhile are batched per
// destination and sent together, in order, when the write returns.

import { errorText } from "./errors";

export interface WriteTarget {
  /** The pane's own session. */
  sessionId: string;
  /** Broadcast destination (this pane's session included), or null for a plain write. */
  broadcastIds: string[] | null;
}

export type WriteFn = (target: WriteTarget, data: number[]) => Promise<unknown>;

function targetKey(t: WriteTarget): string {
  return t.broadcastIds ? `b:${[...t.broadcastIds].sort().join(",")}` : `s:${t.sessionId}`;
}

interface Batch {
  key: string;
  target: WriteTarget;
  data: number[];
}

export class WriteCoalescer {
  #queue: Batch[] = [];
  #inFlight = false;

  constructor(
    private readonly send: WriteFn,
    private readonly onError: (message: string, target: WriteTarget) => void,
  ) {}

  write(target: WriteTarget, bytes: ArrayLike<number>): void {
    const key = targetKey(target);
    const last = this.#queue[this.#queue.length - 1];
    if (last && last.key === key) {
      for (let i = 0; i < bytes.length; i++) last.data.push(bytes[i]);
    } else {
      this.#queue.push({ key, target, data: Array.from(bytes) });
    }
    this.#pump();
  }

  /** Drops what has not been sent yet (session replaced or pane closed). */
  reset(): void {
    this.#queue = [];
  }

  get busy(): boolean {
    return this.#inFlight;
  }

  #pump(): void {
    if (this.#inFlight) return;
    const next = this.#queue.shift();
    if (!next) return;
    this.#inFlight = true;
    this.send(next.target, next.data).then(
      () => {
        this.#inFlight = false;
        this.#pump();
      },
      (err: unknown) => {
        this.#inFlight = false;
        // Typed input is not retried: a failed write discards what was queued behind it.
        this.#queue = [];
        this.onError(errorText(err), next.target);
      },
    );
  }
}

