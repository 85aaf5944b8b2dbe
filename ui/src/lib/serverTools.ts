// What the session tools panel shows for its answers; kept apart from the
// view so the texts' rules are tested without a page.
import { MetricsSampler, type SamplerDeps } from "./metricsSampler";
import * as api from "../api/commands";

export const TMUX_EXAMPLE_COMMAND = "tmux new -s work";

export type TmuxFailure = { kind: "unavailable" } | { kind: "other"; detail: string };

// "TMUX_UNAVAILABLE" gets its own advice; anything else shows the first 250 characters.
export function tmuxFailure(error: string): TmuxFailure {
  if (error.startsWith("TMUX_UNAVAILABLE")) return { kind: "unavailable" };
  return { kind: "other", detail: Array.from(error).slice(0, 250).join("") };
}

export function formatBytes(n: number): string {
  const units = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"];
  let value = n;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${unit === 0 ? value : value.toFixed(1)} ${units[unit]}`;
}

// The last 20 values of one figure, oldest first.
export function pushHistory(history: number[], value: number, limit = 20): number[] {
  const next = [...history, value];
  return next.length > limit ? next.slice(next.length - limit) : next;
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
