import { describe, expect, it } from "vitest";
import { OutputFlow, REPORT_FROM, REPORT_STEP } from "../../src/lib/outputFlow";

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
  it("tells the shell in steps while more than a little is undrawn, and once when it is down to little", () => {
    const { flow, reports, from } = flowWithSource();
    const pane = flow.open();
    const chunk = REPORT_STEP / 2;
    const done: (() => void)[] = [];
    while (flow.pending(7) + chunk <= REPORT_FROM) done.push(from(7, () => pane.written(chunk)));
    expect(reports).toEqual([]); // at REPORT_FROM, not past it: nothing is held back
    done.push(from(7, () => pane.written(1)));
    expect(reports).toEqual([[7, REPORT_FROM + 1]]);
    done.push(from(7, () => pane.written(chunk)));
    expect(reports).toHaveLength(1); // moved less than a step
    done.push(from(7, () => pane.written(chunk)));
    expect(reports.at(-1)).toEqual([7, REPORT_FROM + 1 + REPORT_STEP]);
    // Drawing is told as it goes, so the session goes on before the page runs dry.
    done.shift()!();
    expect(reports).toHaveLength(2);
    done.shift()!();
    expect(reports.at(-1)).toEqual([7, REPORT_FROM + 1]);
    while (flow.pending(7) > REPORT_FROM) done.shift()!();
    expect(reports.at(-1)).toEqual([7, 0]);
    const told = reports.length;
    done.forEach((d) => d());
    done.forEach((d) => d()); // a callback counts once
    expect(flow.pending()).toBe(0);
    expect(reports).toHaveLength(told); // below REPORT_FROM nothing more is said
  });

  it("one slow channel is behind alone; the others never report", () => {
    const { flow, reports, from } = flowWithSource();
    const slow = flow.open();
    const fast = flow.open();
    from(1, () => slow.written(REPORT_FROM + 1));
    for (let i = 0; i < 100; i++) from(2, () => fast.written(REPORT_FROM))();
    expect(reports).toEqual([[1, REPORT_FROM + 1]]);
    expect(flow.pending(2)).toBe(0);
    // A pane whose session was replaced writes from its new channel: counted apart.
    const late = from(3, () => slow.written(REPORT_FROM));
    expect(reports).toHaveLength(1);
    late();
    expect(flow.pending(3)).toBe(0);
  });

  it("output from no channel (local notices) is not counted", () => {
    const { flow, reports, from } = flowWithSource();
    const pane = flow.open();
    from(null, () => pane.written(REPORT_FROM * 2));
    expect(flow.pending()).toBe(0);
    expect(reports).toEqual([]);
  });

  it("a closed pane's undrawn output stops counting, and its late callbacks change nothing", () => {
    const { flow, reports, from } = flowWithSource();
    const stuck = flow.open();
    const other = flow.open();
    const late = from(5, () => stuck.written(REPORT_FROM + 5));
    const drawn = from(6, () => other.written(10));
    expect(reports).toEqual([[5, REPORT_FROM + 5]]);
    stuck.dispose();
    expect(reports).toEqual([[5, REPORT_FROM + 5], [5, 0]]);
    late();
    drawn();
    expect(flow.pending()).toBe(0);
    expect(from(5, () => stuck.written(100))).toBeInstanceOf(Function);
    expect(flow.pending()).toBe(0);
  });
});
