import { describe, expect, it } from "vitest";
import type { ServerMetricsSample } from "../../src/api/records";
import { cpuPercent, MetricsSampler, percentOf, type MetricsSnapshot } from "../../src/lib/metricsSampler";

// A fake clock with timers that fire in time order, and samples answered by hand.
function harness() {
  let now = 0;
  let visible = true;
  let nextId = 1;
  const timers = new Map<number, { at: number; fn: () => void }>();
  const calls: { id: string; resolve: (s: ServerMetricsSample) => void; reject: (e: string) => void }[] = [];
  const sampler = new MetricsSampler({
    sample: (id) => new Promise((resolve, reject) => calls.push({ id, resolve, reject })),
    now: () => now,
    setTimer: (fn, ms) => {
      const id = nextId++;
      timers.set(id, { at: now + ms, fn });
      return id;
    },
    clearTimer: (h) => void timers.delete(h as number),
    visible: () => visible,
  });
  const advance = async (ms: number) => {
    const end = now + ms;
    for (;;) {
      const due = [...timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      timers.delete(due[0]);
      now = due[1].at;
      due[1].fn();
      await Promise.resolve();
    }
    now = end;
    await Promise.resolve();
  };
  const settle = async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };
  return { sampler, calls, advance, settle, setVisible: (v: boolean) => (visible = v) };
}

const sample = (cpuTotal: number, cpuIdle: number): ServerMetricsSample => ({
  cpuTotalTicks: cpuTotal,
  cpuIdleTicks: cpuIdle,
  memoryTotalBytes: 1000,
  memoryUsedBytes: 250,
  diskTotalBytes: 2000,
  diskUsedBytes: 2000,
});

describe("metrics figures", () => {
  it("computes percentages with clamping and unknown CPU", () => {
    expect(cpuPercent(sample(100, 50), sample(200, 75))).toBe(75);
    expect(cpuPercent(sample(100, 50), sample(100, 50))).toBeNull(); // no ticks passed
    expect(cpuPercent(sample(100, 50), sample(200, 40))).toBeNull(); // idle went back
    expect(cpuPercent(sample(100, 50), sample(110, 70))).toBeNull(); // idle above total
    expect(percentOf(250, 1000)).toBe(25);
    expect(percentOf(1, 3)).toBe(33);
    expect(percentOf(5, 0)).toBe(0);
  });
});

describe("shared sampler", () => {
  it("samples soon after the first, then every 10 s, once for two views of a session", async () => {
    const h = harness();
    const a: MetricsSnapshot[] = [];
    const b: MetricsSnapshot[] = [];
    h.sampler.subscribe("s1", (s) => a.push(s));
    await h.advance(0);
    expect(h.calls.length).toBe(1);
    h.sampler.subscribe("s1", (s) => b.push(s));
    h.calls[0].resolve(sample(100, 50));
    await h.settle();
    expect(a.at(-1)).toMatchObject({ state: "ready", figures: { cpuPercent: null, memoryPercent: 25, diskPercent: 100 } });
    await h.advance(1499);
    expect(h.calls.length).toBe(1);
    await h.advance(1);
    expect(h.calls.length).toBe(2);
    h.calls[1].resolve(sample(200, 75));
    await h.settle();
    expect(b.at(-1)).toMatchObject({ state: "ready", figures: { cpuPercent: 75 } });
    await h.advance(9999);
    expect(h.calls.length).toBe(2);
    await h.advance(1);
    expect(h.calls.length).toBe(3);
  });

  it("runs at most four samples at once; the fifth waits for one to return", async () => {
    const h = harness();
    for (const id of ["a", "b", "c", "d", "e"]) h.sampler.subscribe(id, () => {});
    await h.advance(0);
    expect(h.calls.map((c) => c.id)).toEqual(["a", "b", "c", "d"]);
    h.calls[2].resolve(sample(1, 0));
    await h.settle();
    expect(h.calls.map((c) => c.id)).toEqual(["a", "b", "c", "d", "e"]);
  });

  it("an answer that is no sample is that entry's error and gives its place back", async () => {
    const h = harness();
    const seen: MetricsSnapshot[] = [];
    h.sampler.subscribe("a", (s) => seen.push(s));
    for (const id of ["b", "c", "d", "e"]) h.sampler.subscribe(id, () => {});
    await h.advance(0);
    expect(h.calls.map((c) => c.id)).toEqual(["a", "b", "c", "d"]);
    h.calls[0].resolve(null as unknown as ServerMetricsSample);
    await h.settle();
    expect(seen.at(-1)?.state).toBe("error");
    expect(h.calls.map((c) => c.id)).toEqual(["a", "b", "c", "d", "e"]);
  });

  it("stops on unsupported or error until retried, forgetting the previous sample", async () => {
    const h = harness();
    const seen: MetricsSnapshot[] = [];
    h.sampler.subscribe("s", (s) => seen.push(s));
    await h.advance(0);
    h.calls[0].resolve(sample(100, 50));
    await h.settle();
    await h.advance(1500);
    h.calls[1].reject("Metrics require a remote Linux host with /proc available");
    await h.settle();
    expect(seen.at(-1)?.state).toBe("unsupported");
    await h.advance(60_000);
    expect(h.calls.length).toBe(2);
    h.sampler.retry("s");
    expect(seen.at(-1)?.state).toBe("loading");
    await h.advance(0);
    expect(h.calls.length).toBe(3);
    h.calls[2].reject("The selected SSH session has closed");
    await h.settle();
    expect(seen.at(-1)).toEqual({ state: "error", message: "The selected SSH session has closed" });
    h.sampler.retry("s");
    await h.advance(0);
    h.calls[3].resolve(sample(300, 100));
    await h.settle();
    expect(seen.at(-1)).toMatchObject({ state: "ready", figures: { cpuPercent: null } });
  });

  it("does not sample while hidden or without listeners, and resumes when visible", async () => {
    const h = harness();
    const stop = h.sampler.subscribe("s", () => {});
    h.setVisible(false);
    await h.advance(30_000);
    expect(h.calls.length).toBe(0);
    h.setVisible(true);
    h.sampler.visibilityChanged();
    await h.advance(0);
    expect(h.calls.length).toBe(1);
    h.calls[0].resolve(sample(1, 0));
    await h.settle();
    stop();
    await h.advance(60_000);
    expect(h.calls.length).toBe(1);
  });

  it("forgets a CPU base older than 20 s", async () => {
    const h = harness();
    const seen: MetricsSnapshot[] = [];
    h.sampler.subscribe("s", (s) => seen.push(s));
    await h.advance(0);
    h.calls[0].resolve(sample(100, 50));
    await h.settle();
    await h.advance(1500);
    await h.advance(25_000); // the second sample answers late
    h.calls[1].resolve(sample(200, 75));
    await h.settle();
    expect(seen.at(-1)).toMatchObject({ state: "ready", figures: { cpuPercent: null } });
  });

  it("keeps at most 24 entries, dropping idle ones", async () => {
    const h = harness();
    for (let i = 0; i < 30; i++) h.sampler.subscribe(`s${i}`, () => {})();
    expect(h.sampler.entryCount()).toBeLessThanOrEqual(24);
  });
});
