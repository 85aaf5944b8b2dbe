// The transfer list of the whole window, newest first, in memory only. Each
// task owns a progress channel; its first final status settles it.
import { create } from "zustand";
import * as api from "../api/commands";
import type { TransferDirection, TransferProgress, TransferStatus } from "../api/records";
import { errorText } from "../lib/errors";

export type TaskStatus = TransferStatus | "cancelling";

export interface TransferTask {
  id: string;
  connId: string;
  tabId: string;
  fileName: string;
  direction: TransferDirection;
  localPath: string;
  remotePath: string;
  bytesTransferred: number;
  totalBytes: number;
  speedBytesPerSec: number;
  status: TaskStatus;
  error: string | null;
  createdAt: number;
}

export type TransferSpec = Pick<TransferTask, "connId" | "tabId" | "fileName" | "direction" | "localPath" | "remotePath">;

const FINAL: ReadonlySet<TaskStatus> = new Set(["completed", "failed", "cancelled"]);
export const isFinal = (s: TaskStatus) => FINAL.has(s);

interface Runtime {
  channel: api.Channel<TransferProgress>;
  /** `start_transfer` has answered: a cancel can be sent. */
  started: boolean;
  /** The status to return to when a cancel fails. */
  beforeCancel: TaskStatus | null;
}

const runtimes = new Map<string, Runtime>();
const doneListeners = new Set<(task: TransferTask) => void>();

/** Called with each task that completes; returns the unsubscribe. */
export function onTransferCompleted(fn: (task: TransferTask) => void): () => void {
  doneListeners.add(fn);
  return () => doneListeners.delete(fn);
}

interface TransfersState {
  tasks: TransferTask[];
  /** Queues and starts one transfer; returns its task id. */
  enqueue(spec: TransferSpec): string;
  cancel(id: string): void;
  clearFinished(tabId: string): void;
}

export const useTransfers = create<TransfersState>((set, get) => {
  const patch = (id: string, fn: (t: TransferTask) => Partial<TransferTask> | null) => {
    let changed: TransferTask | null = null;
    const tasks = get().tasks.map((t) => {
      if (t.id !== id) return t;
      const p = fn(t);
      if (!p) return t;
      changed = { ...t, ...p };
      return changed;
    });
    if (changed) set({ tasks });
    return changed as TransferTask | null;
  };

  const settle = (id: string, fn: (t: TransferTask) => Partial<TransferTask>) => {
    const task = patch(id, (t) => (isFinal(t.status) ? null : fn(t)));
    if (!task) return;
    runtimes.get(id)?.channel.close();
    runtimes.delete(id);
    if (task.status === "completed") for (const listener of [...doneListeners]) listener(task);
  };

  // A zero size keeps the one known before; a task being cancelled shows that until it ends.
  const onProgress = (id: string, m: TransferProgress) => {
    const sizes = (t: TransferTask) => ({
      bytesTransferred: m.bytesTransferred || t.bytesTransferred,
      totalBytes: m.totalBytes || t.totalBytes,
      speedBytesPerSec: m.speedBytesPerSec,
      error: m.error,
    });
    if (isFinal(m.status)) {
      settle(id, (t) => ({ ...sizes(t), status: m.status }));
      return;
    }
    patch(id, (t) => (isFinal(t.status) ? null : { ...sizes(t), status: t.status === "cancelling" ? "cancelling" : m.status }));
  };

  const sendCancel = (id: string) => {
    api.cancelTransfer(id).catch((err) => {
      const rt = runtimes.get(id);
      patch(id, (t) => (t.status === "cancelling" ? { status: rt?.beforeCancel ?? "running", error: errorText(err) } : null));
    });
  };

  return {
    tasks: [],

    enqueue(spec) {
      const id = crypto.randomUUID();
      const task: TransferTask = {
        ...spec,
        id,
        bytesTransferred: 0,
        totalBytes: 0,
        speedBytesPerSec: 0,
        status: "queued",
        error: null,
        createdAt: Date.now(),
      };
      const channel = new api.Channel<TransferProgress>();
      const rt: Runtime = { channel, started: false, beforeCancel: null };
      runtimes.set(id, rt);
      channel.onmessage = (m) => onProgress(id, m);
      set({ tasks: [task, ...get().tasks] });
      api
        .startTransfer({ connId: spec.connId, taskId: id, direction: spec.direction, localPath: spec.localPath, remotePath: spec.remotePath, onProgress: channel })
        .then(
          () => {
            rt.started = true;
            if (get().tasks.find((t) => t.id === id)?.status === "cancelling") sendCancel(id);
          },
          (err) => settle(id, () => ({ status: "failed", error: errorText(err) })),
        );
      return id;
    },

    cancel(id) {
      const rt = runtimes.get(id);
      const before = get().tasks.find((t) => t.id === id)?.status;
      if (!rt || (before !== "queued" && before !== "running")) return;
      rt.beforeCancel = before;
      patch(id, () => ({ status: "cancelling" }));
      if (rt.started) sendCancel(id);
    },

    clearFinished(tabId) {
      set({ tasks: get().tasks.filter((t) => t.tabId !== tabId || !isFinal(t.status)) });
    },
  };
});
