// One server-metrics sampler for the whole page: every pane header and panel
// that shows a session's figures shares that session's entry, so two views
// of one session cost one call every 10 seconds, not two.
import type { ServerMetricsSample } from "../api/records";

export interface MetricsFigures {
  cpuPercent: number | null; // null until two samples within 20 s
  memoryPercent: number;
  diskPercent: number;
  memoryUsedBytes: number;
  memoryTotalBytes: number;
  diskUsedBytes: number;
  diskTotalBytes: number;
}

export type MetricsSnapshot =
  | { state: "loading" }
  | { state: "ready"; figures: MetricsFigures }
  | { state: "unsupported"; message: string }
  | { state: "error"; message: string };

export type MetricsListener = (snapshot: MetricsSnapshot) => void;

export interface SamplerDeps {
  sample(sessionId: string): Promise<ServerMetricsSample>;
  now(): number;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  visible(): boolean;
}

export const MAX_CONCURRENT_SAMPLES = 4;
export const MAX_ENTRIES = 24;
export const NEXT_SAMPLE_MS = 10_000;
export const FIRST_FOLLOW_UP_MS = 1_500;
export const CPU_WINDOW_MS = 20_000;

interface Entry {
  listeners: Set<MetricsListener>;
  snapshot: MetricsSnapshot;
  previous: { sample: ServerMetricsSample; at: number } | null;
  pending: boolean;
  queued: boolean;
  dueAt: number;
  timer: unknown;
}

const clampPercent = (value: number) => Math.min(100, Math.max(0, Math.round(value)));

export function percentOf(used: number, total: number): number {
  return total > 0 ? clampPercent((used * 100) / total) : 0;
}

export function cpuPercent(previous: ServerMetricsSample, current: ServerMetricsSample): number | null {
  const total = current.cpuTotalTicks - previous.cpuTotalTicks;
  const idle = current.cpuIdleTicks - previous.cpuIdleTicks;
  if (!(total > 0) || idle < 0 || idle > total) return null;
  return clampPercent(((total - idle) * 100) / total);
}

export class MetricsSampler {
  private entries = new Map<string, Entry>();
  private running = 0;
  private queue: string[] = [];

  constructor(private deps: SamplerDeps) {}

  subscribe(sessionId: string, listener: MetricsListener): () => void {
    const entry = this.entry(sessionId);
    entry.listeners.add(listener);
    listener(entry.snapshot);
    // A second view of the session joins the running schedule.
    if (entry.timer === null) this.schedule(sessionId, entry, Math.max(0, entry.dueAt - this.deps.now()));
    return () => {
      entry.listeners.delete(listener);
      if (entry.listeners.size === 0) this.stopTimer(entry);
      this.trim();
    };
  }

  snapshot(sessionId: string): MetricsSnapshot | undefined {
    return this.entries.get(sessionId)?.snapshot;
  }

  // "Retry metrics": an entry that stopped on a failure starts again.
  retry(sessionId: string): void {
    const entry = this.entries.get(sessionId);
    if (!entry || (entry.snapshot.state !== "error" && entry.snapshot.state !== "unsupported")) return;
    this.publish(entry, { state: "loading" });
    this.schedule(sessionId, entry, 0);
  }

  // The page became visible again: entries that were due sample now.
  visibilityChanged(): void {
    if (!this.deps.visible()) return;
    for (const [id, entry] of this.entries) this.schedule(id, entry, Math.max(0, entry.dueAt - this.deps.now()));
  }

  entryCount(): number {
    return this.entries.size;
  }

  private entry(sessionId: string): Entry {
    let entry = this.entries.get(sessionId);
    if (!entry) {
      entry = {
        listeners: new Set(),
        snapshot: { state: "loading" },
        previous: null,
        pending: false,
        queued: false,
        dueAt: 0,
        timer: null,
      };
      this.entries.set(sessionId, entry);
      this.trim();
    }
    return entry;
  }

  private active(entry: Entry): boolean {
    return (
      entry.listeners.size > 0 &&
      !entry.pending &&
      (entry.snapshot.state === "loading" || entry.snapshot.state === "ready")
    );
  }

  private stopTimer(entry: Entry) {
    if (entry.timer !== null) this.deps.clearTimer(entry.timer);
    entry.timer = null;
  }

  private schedule(sessionId: string, entry: Entry, delay: number) {
    if (!this.active(entry) || entry.queued) return;
    this.stopTimer(entry);
    entry.dueAt = this.deps.now() + delay;
    entry.timer = this.deps.setTimer(() => {
      entry.timer = null;
      this.due(sessionId);
    }, delay);
  }

  private due(sessionId: string) {
    const entry = this.entries.get(sessionId);
    if (!entry || !this.active(entry) || !this.deps.visible()) return;
    entry.queued = true;
    this.queue.push(sessionId);
    this.pump();
  }

  private pump() {
    while (this.running < MAX_CONCURRENT_SAMPLES && this.queue.length > 0) {
      const id = this.queue.shift()!;
      const entry = this.entries.get(id);
      if (!entry) continue;
      entry.queued = false;
      if (!this.active(entry)) continue;
      this.run(id, entry);
    }
  }

  private run(sessionId: string, entry: Entry) {
    entry.pending = true;
    this.running += 1;
    const failed = (error: unknown) => {
      const message = typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
      entry.previous = null;
      const unsupported = message.includes("Metrics require a remote Linux host");
      this.publish(entry, unsupported ? { state: "unsupported", message } : { state: "error", message });
      this.finish(sessionId, entry, NEXT_SAMPLE_MS);
    };
    this.deps.sample(sessionId).then((sample) => {
      // An answer that is no sample is that entry's error; it must not keep
      // its place among the four running samples for ever.
      let figures: MetricsFigures;
      try {
        figures = {
          cpuPercent: null,
          memoryPercent: percentOf(sample.memoryUsedBytes, sample.memoryTotalBytes),
          diskPercent: percentOf(sample.diskUsedBytes, sample.diskTotalBytes),
          memoryUsedBytes: sample.memoryUsedBytes,
          memoryTotalBytes: sample.memoryTotalBytes,
          diskUsedBytes: sample.diskUsedBytes,
          diskTotalBytes: sample.diskTotalBytes,
        };
      } catch (error) {
        failed(error);
        return;
      }
      const at = this.deps.now();
      const prev = entry.previous;
      if (prev !== null && at - prev.at <= CPU_WINDOW_MS) figures.cpuPercent = cpuPercent(prev.sample, sample);
      entry.previous = { sample, at };
      this.publish(entry, { state: "ready", figures });
      this.finish(sessionId, entry, prev !== null ? NEXT_SAMPLE_MS : FIRST_FOLLOW_UP_MS);
    }, failed);
  }

  private finish(sessionId: string, entry: Entry, next: number) {
    entry.pending = false;
    this.running -= 1;
    if (this.entries.get(sessionId) === entry) this.schedule(sessionId, entry, next);
    this.pump();
    this.trim();
  }

  private publish(entry: Entry, snapshot: MetricsSnapshot) {
    entry.snapshot = snapshot;
    for (const listener of [...entry.listeners]) listener(snapshot);
  }

  // Idle entries go first once there are more than 24.
  private trim() {
    if (this.entries.size <= MAX_ENTRIES) return;
    for (const [id, entry] of this.entries) {
      if (this.entries.size <= MAX_ENTRIES) break;
      if (entry.listeners.size === 0 && !entry.pending) {
        this.stopTimer(entry);
        this.entries.delete(id);
      }
    }
  }
}
