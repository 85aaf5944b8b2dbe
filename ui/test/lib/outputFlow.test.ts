import { describe, expect, it } from "vitest";
import { HIGH_MARK, LOW_MARK, OutputFlow } from "../../src/lib/outputFlow";

// The channel whose message is being handed out, as the bridge would say.
function flowWithSource() {
  const reports: [number, number][] = [];
  let current: number | null = null;
  const flow = new OutputFlow((ch, n) => reports.push([ch, n]), () => current);
  const from = <T>(channel: number | null, f: () => T): T => {
    current = channel;
    try {
      return f();
    } finally {
      current = null;
    }
  };
  return { flow, reports, from };
}

describe("output flow", () => {
  it("reports once past the high mark and once back at the low mark", () => {
    const { flow, reports, from } = flowWithSource();
    const pane = flow.open();
    const chunk = 256 * 1024;
    const done: (() => void)[] = [];
    for (let i = 0; i < HIGH_MARK / chunk; i++) done.push(from(7, () => pane.written(chunk)));
    expect(reports).toEqual([]); // at the mark, not past it
    done.push(from(7, () => pane.written(1)));
    expect(reports).toEqual([[7, HIGH_MARK + 1]]);
    done.push(from(7, () => pane.written(chunk)));
    expect(reports).toHaveLength(1);
    while (flow.pending(7) > LOW_MARK) done.shift()!();
    expect(reports).toEqual([[7, HIGH_MARK + 1], [7, 0]]);
    done.forEach((d) => d());
    done.forEach((d) => d()); // a callback counts once
    expect(flow.pending()).toBe(0);
    expect(reports).toHaveLength(2);
  });

  it("one slow channel is behind alone; the others never report", () => {
    const { flow, reports, from } = flowWithSource();
    const slow = flow.open();
    const fast = flow.open();
    from(1, () => slow.written(HIGH_MARK + 1));
    for (let i = 0; i < 100; i++) from(2, () => fast.written(HIGH_MARK / 4))();
    expect(reports).toEqual([[1, HIGH_MARK + 1]]);
    expect(flow.pending(2)).toBe(0);
    // A pane whose session was replaced writes from its new channel: counted apart.
    const late = from(3, () => slow.written(HIGH_MARK));
    expect(reports).toHaveLength(1);
    late();
    expect(flow.pending(3)).toBe(0);
  });

  it("output from no channel (local notices) is not counted", () => {
    const { flow, reports, from } = flowWithSource();
    const pane = flow.open();
    from(null, () => pane.written(HIGH_MARK * 2));
    expect(flow.pending()).toBe(0);
    expect(reports).toEqual([]);
  });

  it("a closed pane's undrawn output stops counting, and its late callbacks change nothing", () => {
    const { flow, reports, from } = flowWithSource();
    const stuck = flow.open();
    const other = flow.open();
    const late = from(5, () => stuck.written(HIGH_MARK + 5));
    const drawn = from(6, () => other.written(10));
    expect(reports).toEqual([[5, HIGH_MARK + 5]]);
    stuck.dispose();
    expect(reports).toEqual([[5, HIGH_MARK + 5], [5, 0]]);
    late();
    drawn();
    expect(flow.pending()).toBe(0);
    expect(from(5, () => stuck.written(100))).toBeInstanceOf(Function);
    expect(flow.pending()).toBe(0);
  });
});
