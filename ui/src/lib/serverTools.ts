// What the session tools panel shows for its answers; kept apart from the
// view so the texts' rules are tested without a page.
import { MetricsSampler, type MetricsFigures, type SamplerDeps } from "./metricsSampler";
import * as api from "../api/commands";

export { tmuxDisplayName } from "./tmuxName";

export const TMUX_EXAMPLE_COMMAND = "tmux new -s work";

export type TmuxFailure = { kind: "unavailable" } | { kind: "other"; detail: string };

// "TMUX_UNAVAILABLE" gets its own advice; anything else shows the first 250 characters.
export function tmuxFailure(error: string): TmuxFailure {
  if (error.startsWith("TMUX_UNAVAILABLE")) return { kind: "unavailable" };
  return { kind: "other", detail: Array.from(error).slice(0, 250).join("") };
}


// The last 20 values of one figure, oldest first.
export function pushHistory(history: number[], value: number, limit = 20): number[] {
  const next = [...history, value];
  return next.length > limit ? next.slice(next.length - limit) : next;
}

export interface MetricsHistory {
  cpu: number[];
  memory: number[];
  disk: number[];
}

export const EMPTY_HISTORY: MetricsHistory = { cpu: [], memory: [], disk: [] };

// One ready sample more on a panel's charts; an unknown CPU figure adds no point.
export function addSample(history: MetricsHistory, figures: MetricsFigures): MetricsHistory {
  return {
    cpu: figures.cpuPercent === null ? history.cpu : pushHistory(history.cpu, figures.cpuPercent),
    memory: pushHistory(history.memory, figures.memoryPercent),
    disk: pushHistory(history.disk, figures.diskPercent),
  };
}

// Points of a small line chart, oldest at the left; 0 % at the bottom.
export function chartPoints(values: number[], width: number, height: number): string {
  if (values.length === 0) return "";
  const step = values.length > 1 ? width / (values.length - 1) : 0;
  return values
    .map((v, i) => {
      const y = height - (Math.min(100, Math.max(0, v)) / 100) * height;
      return `${+(i * step).toFixed(2)},${+y.toFixed(2)}`;
    })
    .join(" ");
}

let shared: MetricsSampler | null = null;

// The one sampler of the page, for the panel and the pane headers alike.
export function sharedSampler(): MetricsSampler {
  if (shared) return shared;
  const deps: SamplerDeps = {
    sample: (id) => api.sampleServerMetrics(id),
    now: () => Date.now(),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    visible: () => typeof document === "undefined" || document.visibilityState !== "hidden",
  };
  const sampler = new MetricsSampler(deps);
  if (typeof document !== "undefined") document.addEventListener("visibilitychange", () => sampler.visibilityChanged());
  shared = sampler;
  return sampler;
}
