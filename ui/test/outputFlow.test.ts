import { describe, expect, it } from "vitest";
import { HIGH_MARK, LOW_MARK, OutputFlow } from "../src/lib/outputFlow";

describe("output flow", () => {
  it("reports once past the high mark and once back at the low mark", () => {
    const reports: number[] = [];
    const flow = new OutputFlow((n) => reports.push(n));
    const pane = flow.open();
    const chunk = 1024 * 1024;
    const done: (() => void)[] = [];
    for (let i = 0; i < HIGH_MARK / chunk; i++) done.push(pane.written(chunk));
    expect(reports).toEqual([]); // at the mark, not past it
    done.push(pane.written(1));
    expect(reports).toEqual([HIGH_MARK + 1]);
    done.push(pane.written(chunk));
    expect(reports).toHaveLength(1);
    while (flow.pending > LOW_MARK) done.shift()!();
    expect(reports).toEqual([HIGH_MARK + 1, 0]);
    done.forEach((d) => d());
    done.forEach((d) => d()); // a callback counts once
    expect(flow.pending).toBe(0);
    expect(reports).toHaveLength(2);
  });

  it("a closed pane's undrawn output stops counting, and its late callbacks change nothing", () => {
    const reports: number[] = [];
    const flow = new OutputFlow((n) => reports.push(n));
    const stuck = flow.open();
    const other = flow.open();
    const late = stuck.written(HIGH_MARK + 5);
    const drawn = other.written(10);
    expect(reports).toEqual([HIGH_MARK + 5]);
    stuck.dispose();
    expect(reports).toEqual([HIGH_MARK + 5, 0]);
    late();
    drawn();
    expect(flow.pending).toBe(0);
    expect(stuck.written(100)).toBeInstanceOf(Function);
    expect(flow.pending).toBe(0);
  });
});
