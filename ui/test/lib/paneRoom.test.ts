// How small a pane may get: the room a pane tree needs, the room a tab has in
// the canvas, and the file panel's share giving way to the panes beside it.
import { describe, expect, it } from "vitest";
import { PANE_MIN, TAB_FRAME, changeFits, fileShareBeside, fitsIn, paneRoom, treeNeeds } from "../../src/lib/paneRoom";
import { splitPane, type PaneLeaf, type PaneNode } from "../../src/lib/paneTree";

const leaf = (id: string): PaneLeaf => ({ kind: "pane", paneId: id, title: id, subtitle: "", protocol: "ssh", hostId: null, quickConfig: null, tmuxAttachment: null });
const split = (first: PaneNode, second: PaneNode, direction: "horizontal" | "vertical" = "horizontal", ratio = 0.5): PaneNode => ({
  kind: "split", splitId: `${direction}-${ratio}`, direction, ratio, first, second,
});
const { width: W, height: H } = PANE_MIN;

describe("the room a pane tree needs", () => {
  it.each<[string, PaneNode, { width: number; height: number }]>([
    ["one pane", leaf("a"), { width: W, height: H }],
    ["two side by side", split(leaf("a"), leaf("b")), { width: 2 * W, height: H }],
    ["two stacked", split(leaf("a"), leaf("b"), "vertical"), { width: W, height: 2 * H }],
    // Halves of halves: the smallest pane decides, not the count.
    ["one beside two side by side", split(leaf("a"), split(leaf("b"), leaf("c"))), { width: 4 * W, height: H }],
    ["a pane over two side by side", split(leaf("a"), split(leaf("b"), leaf("c")), "vertical"), { width: 2 * W, height: 2 * H }],
    // A divider dragged to 0.25 leaves the first pane a quarter.
    ["an uneven split", split(leaf("a"), leaf("b"), "horizontal", 0.25), { width: 4 * W, height: H }],
  ])("%s", (_what, tree, need) => {
    const got = treeNeeds(tree);
    expect(got.width).toBeCloseTo(need.width);
    expect(got.height).toBeCloseTo(need.height);
  });

  it("fits a room just as large, not one a pixel smaller", () => {
    const tree = split(leaf("a"), leaf("b"));
    expect(fitsIn(tree, { width: 2 * W, height: H })).toBe(true);
    expect(fitsIn(tree, { width: 2 * W - 1, height: H })).toBe(false);
    expect(fitsIn(tree, { width: 2 * W, height: H - 1 })).toBe(false);
  });
});

describe("the room a tab has", () => {
  const canvas = { width: 1043, height: 740 };
  it("is the canvas less the view bar and padding, and beside the file panel at its smallest share", () => {
    expect(paneRoom(canvas, false, true)).toEqual({ width: 1043 - TAB_FRAME.padding, height: 740 - TAB_FRAME.viewBar - TAB_FRAME.padding });
    expect(paneRoom(canvas, false, false).height).toBe(740 - TAB_FRAME.padding);
    expect(paneRoom(canvas, true, true).width).toBeCloseTo((1043 - TAB_FRAME.padding - TAB_FRAME.divider) * 0.72);
  });
});

describe("the file panel's share beside the panes", () => {
  // A row of 680 px: 670 beside the padding and the divider.
  const row = 680;
  it.each<[string, number, number, number]>([
    ["the chosen share where the panes have room", 0.56, W, 0.56],
    ["less where the panes would go below their minimum", 0.75, 2 * W, Math.floor((1 - (2 * W) / 670) * 100) / 100],
    ["never below the panel's own minimum", 0.56, 4 * W, 0.28],
    ["the chosen share while nothing is measured", 0.75, 4 * W, 0.75],
  ])("%s", (what, share, need, expected) => {
    const width = what.includes("measured") ? Number.POSITIVE_INFINITY : row;
    expect(fileShareBeside(share, width, need)).toBeCloseTo(expected);
  });

  it("leaves the panes at least their minimum", () => {
    const share = fileShareBeside(0.75, row, 2 * W);
    expect((670 * (1 - share))).toBeGreaterThanOrEqual(2 * W);
  });
});

describe("a split in a tab whose divider was dragged far to one side", () => {
  // 1000 px across: a has 200 (under the minimum), d 420, e 380.
  const old = split(leaf("a"), split(leaf("d"), leaf("e"), "horizontal", 0.525), "horizontal", 0.2);
  const room = { width: 1000, height: 2 * H };
  it.each<[string, string, "horizontal" | "vertical", boolean]>([
    ["the pane under the minimum, across", "a", "horizontal", false],
    ["the pane under the minimum, down: the new pane is as narrow", "a", "vertical", false],
    ["a wide pane, down", "d", "vertical", true],
    ["a wide pane, across", "e", "horizontal", false],
    // Its halves (210) need less room than the narrow pane already does: still under the minimum.
    ["a pane whose halves fall under the minimum", "d", "horizontal", false],
  ])("%s", (_what, paneId, direction, done) => {
    expect(changeFits(old, splitPane(old, paneId, leaf("n"), direction, () => "s"), room)).toBe(done);
  });

  it("goes ahead across where the halves keep the minimum", () => {
    expect(changeFits(old, splitPane(old, "e", leaf("n"), "horizontal", () => "s"), { ...room, width: 1300 })).toBe(true);
  });
});
