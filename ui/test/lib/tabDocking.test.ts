// Docking one tab of live SSH panes into another: where the panes go for each
// side, what is refused, which neighbour Alt+Shift+arrow picks, what a point
// of the pane area means as a drop, and the split view's file panel share.
import { describe, expect, it } from "vitest";
import { leaves, type PaneLeaf, type PaneNode } from "../../src/lib/paneTree";
import {
  clampFileShare, distinctTitles, dockedInPaneOrder, dockInto, dropSpotAt, FILE_SHARE, fileShareAfterKey, fileShareAt, keyboardDock, planDock,
  type DockSide, type DockTab, type LivePanes,
} from "../../src/lib/tabDocking";

const leaf = (id: string, over: Partial<PaneLeaf> = {}): PaneLeaf => ({
  kind: "pane", paneId: id, title: id, subtitle: "", protocol: "ssh", hostId: `host-${id[0]}`, quickConfig: null, tmuxAttachment: null, ...over,
});
const split = (first: PaneNode, second: PaneNode, direction: "horizontal" | "vertical" = "horizontal"): PaneNode => ({
  kind: "split", splitId: `${direction}-${leaves(first)[0].paneId}`, direction, ratio: 0.5, first, second,
});
const tab = (id: string, tree: PaneNode | undefined, over: Partial<DockTab> = {}): DockTab => ({
  id, kind: "ssh", hostId: `host-${id}`, quickConfig: null, viewMode: "terminal", splitTree: tree,
  activePaneId: tree ? leaves(tree)[0].paneId : null, terminalOpened: true, ...over,
});
const live = (...ids: string[]): LivePanes => Object.fromEntries(ids.map((id) => [id, { sessionId: `s-${id}`, state: "connected" }]));
const ids = () => {
  let n = 0;
  return () => `new-${++n}`;
};
/** A tree as nested arrays: a leaf is its id, a split is [direction letter, first, second]. */
const shape = (n: PaneNode | undefined): unknown => (!n ? null : n.kind === "pane" ? n.paneId : [n.direction[0], shape(n.first), shape(n.second)]);

// Tab "a" has two panes side by side; tab "b" has one.
const aTree = split(leaf("a1"), leaf("a2"));
const bTree = leaf("b1");
const panes = live("a1", "a2", "b1");

describe("docking places the panes", () => {
  it.each<[DockSide, string | null, unknown]>([
    ["left", "a2", ["h", "a1", ["h", "b1", "a2"]]],
    ["right", "a2", ["h", "a1", ["h", "a2", "b1"]]],
    ["top", "a1", ["h", ["v", "b1", "a1"], "a2"]],
    ["bottom", "a1", ["h", ["v", "a1", "b1"], "a2"]],
    ["left", null, ["h", "b1", ["h", "a1", "a2"]]],
    ["right", null, ["h", ["h", "a1", "a2"], "b1"]],
    ["top", null, ["v", "b1", ["h", "a1", "a2"]]],
    ["bottom", null, ["v", ["h", "a1", "a2"], "b1"]],
  ])("%s of %s", (side, paneId, expected) => {
    const tree = dockInto(aTree, paneId, bTree, side, ids());
    expect(shape(tree)).toEqual(expected);
    // The new split shares its room equally; the old splits keep theirs.
    const splits: number[] = [];
    const walk = (n: PaneNode): void => {
      if (n.kind === "pane") return;
      splits.push(n.ratio);
      walk(n.first);
      walk(n.second);
    };
    walk(tree);
    expect(splits).toEqual([0.5, 0.5]);
  });

  it("moves the whole tree of the dragged tab, its shape kept", () => {
    const twoRows = split(leaf("b1"), leaf("b2"), "vertical");
    const tree = dockInto(aTree, "a1", twoRows, "right", ids());
    expect(shape(tree)).toEqual(["h", ["h", "a1", ["v", "b1", "b2"]], "a2"]);
  });
});

describe("planning a dock", () => {
  const tabs = [tab("a", aTree), tab("b", bTree, { activePaneId: "b1", fileSshPaneId: undefined }), tab("c", leaf("c1"), { ownerTabId: "b", kind: "ssh", splitTree: undefined, viewMode: "files" })];

  it("the receiving tab takes the panes; the dragged one becomes its docked files view, riding on its own pane", () => {
    const plan = planDock(tabs, panes, "b", { tabId: "a", paneId: "a2", side: "right" }, ids());
    if ("refused" in plan) throw new Error(plan.refused);
    const [a, b, c] = plan.tabs;
    expect(shape(a.splitTree)).toEqual(["h", "a1", ["h", "a2", "b1"]]);
    expect(a.activePaneId).toBe("b1");
    expect({ owner: b.ownerTabId, tree: b.splitTree, view: b.viewMode, pane: b.fileSshPaneId, host: b.hostId }).toEqual({
      owner: "a", tree: undefined, view: "files", pane: "b1", host: "host-b",
    });
    // What was docked in the dragged tab moves on to the receiving one.
    expect(c.ownerTabId).toBe("a");
  });

  it("a receiving tab in files view shows its terminals; one in split view stays split", () => {
    for (const [view, shown] of [["files", "terminal"], ["split", "split"], ["terminal", "terminal"]] as const) {
      const plan = planDock([tab("a", aTree, { viewMode: view, terminalOpened: false }), tab("b", bTree)], panes, "b", { tabId: "a", paneId: null, side: "left" }, ids());
      if ("refused" in plan) throw new Error(plan.refused);
      expect([plan.tabs[0].viewMode, plan.tabs[0].terminalOpened]).toEqual([shown, true]);
    }
  });

  it("a tab of several hosts rides, as a files view, on the host of its first pane", () => {
    const cluster = tab("b", split(leaf("x1"), leaf("y1")), { hostId: null });
    const plan = planDock([tab("a", aTree), cluster], live("a1", "a2", "x1", "y1"), "b", { tabId: "a", paneId: null, side: "right" }, ids());
    if ("refused" in plan) throw new Error(plan.refused);
    expect([plan.tabs[1].hostId, plan.tabs[1].fileSshPaneId]).toEqual(["host-x", "x1"]);
  });

  it.each<[string, DockTab[], LivePanes, string, string, string]>([
    ["a local shell in the dragged tab", [tab("a", aTree), tab("b", split(bTree, leaf("b2", { protocol: "local" })))], live("a1", "a2", "b1", "b2"), "b", "a", "sourceNotLive"],
    ["a dragged pane still connecting", [tab("a", aTree), tab("b", bTree)], { ...live("a1", "a2"), b1: { sessionId: null, state: "connecting" } }, "b", "a", "sourceNotLive"],
    ["a dragged pane whose session ended", [tab("a", aTree), tab("b", bTree)], { ...live("a1", "a2"), b1: { sessionId: null, state: "closed" } }, "b", "a", "sourceNotLive"],
    ["a files-only tab", [tab("a", aTree), tab("b", undefined, { viewMode: "files" })], panes, "b", "a", "sourceNotLive"],
    ["an FTP tab", [tab("a", aTree), tab("b", undefined, { kind: "ftp", viewMode: "files" })], panes, "b", "a", "sourceNotLive"],
    ["a receiving tab with a pane in error", [tab("a", aTree), tab("b", bTree)], { ...live("b1", "a1"), a2: { sessionId: null, state: "error" } }, "b", "a", "targetNotLive"],
    ["a receiving local shell", [tab("a", leaf("a1", { protocol: "local" }), { kind: "local" }), tab("b", bTree)], panes, "b", "a", "targetNotLive"],
    ["a tab into itself", [tab("a", aTree), tab("b", bTree)], panes, "a", "a", "noTarget"],
    ["a docked files view as the target", [tab("a", aTree), tab("b", bTree), tab("c", undefined, { ownerTabId: "a" })], panes, "b", "c", "noTarget"],
  ])("refuses %s", (_, given, live_, source, target, reason) => {
    expect(planDock(given, live_, source, { tabId: target, paneId: null, side: "right" }, ids())).toEqual({ refused: reason });
  });

  it("refuses a pane that is not in the receiving tab", () => {
    expect(planDock(tabs, panes, "b", { tabId: "a", paneId: "b1", side: "right" }, ids())).toEqual({ refused: "noTarget" });
  });
});

describe("Alt+Shift+arrow", () => {
  const strip = [tab("a", leaf("a1")), tab("l", leaf("l1", { protocol: "local" }), { kind: "local" }), tab("b", leaf("b1")), tab("c", leaf("c1"))];
  const all = live("a1", "l1", "b1", "c1");

  it.each<[string, string | null, string, unknown]>([
    ["the nearest live SSH tab before the active one, past a local shell", "b", "ArrowRight", { tabId: "a", paneId: null, side: "right" }],
    ["the tab just before", "c", "ArrowDown", { tabId: "b", paneId: null, side: "bottom" }],
    ["the first tab docks into the one after it", "a", "ArrowLeft", { tabId: "b", paneId: null, side: "left" }],
    ["a local shell is refused", "l", "ArrowUp", { refused: "sourceNotLive" }],
    ["other keys do nothing", "b", "Enter", null],
    ["no tab shown is refused", null, "ArrowLeft", { refused: "noSource" }],
  ])("%s", (_, active, key, expected) => {
    expect(keyboardDock(strip, all, active, key)).toEqual(expected);
  });

  // Every arrow is answered: a key that docks nothing says why rather than going on to a pane.
  it.each<[string, DockTab[], string, unknown]>([
    ["beside a local shell only", [tab("a", leaf("a1")), strip[1]], "a", { refused: "noTarget" }],
    ["as the only tab", [tab("a", leaf("a1"))], "a", { refused: "noTarget" }],
    ["as the only tab, a local shell", [strip[1]], "l", { refused: "sourceNotLive" }],
    ["beside a docked files view only", [tab("a", leaf("a1")), tab("d", undefined, { ownerTabId: "a" })], "a", { refused: "noTarget" }],
  ])("with nothing to dock into, says so: %s", (_, given, active, expected) => {
    expect(keyboardDock(given, all, active, "ArrowRight")).toEqual(expected);
  });
});

describe("drop spots", () => {
  // An area of 1000 × 600 with two panes side by side.
  const boxes = [
    { paneId: "p1", box: { x: 0, y: 0, w: 500, h: 600 } },
    { paneId: "p2", box: { x: 500, y: 0, w: 500, h: 600 } },
  ];
  it.each<[number, number, unknown]>([
    [10, 300, { paneId: null, side: "left", rect: { x: 0, y: 0, w: 500, h: 600 } }],
    [995, 300, { paneId: null, side: "right", rect: { x: 500, y: 0, w: 500, h: 600 } }],
    [400, 5, { paneId: null, side: "top", rect: { x: 0, y: 0, w: 1000, h: 300 } }],
    [400, 590, { paneId: null, side: "bottom", rect: { x: 0, y: 300, w: 1000, h: 300 } }],
    [100, 300, { paneId: "p1", side: "left", rect: { x: 0, y: 0, w: 250, h: 600 } }],
    [450, 300, { paneId: "p1", side: "right", rect: { x: 250, y: 0, w: 250, h: 600 } }],
    [750, 100, { paneId: "p2", side: "top", rect: { x: 500, y: 0, w: 500, h: 300 } }],
    [750, 500, { paneId: "p2", side: "bottom", rect: { x: 500, y: 300, w: 500, h: 300 } }],
    [-1, 300, null],
    [1001, 300, null],
  ])("at (%d, %d)", (x, y, expected) => {
    expect(dropSpotAt(x, y, 1000, 600, boxes)).toEqual(expected);
  });

  it("in a small area the whole-tree band narrows, so each pane keeps a target", () => {
    const small = [{ paneId: "p", box: { x: 0, y: 0, w: 100, h: 60 } }];
    expect(dropSpotAt(20, 30, 100, 60, small)?.paneId).toBe("p");
    expect(dropSpotAt(5, 30, 100, 60, small)?.paneId).toBeNull();
  });
});

describe("the split view's file panel share", () => {
  it("starts at 0.56 and stays within 0.28–0.75", () => {
    expect(FILE_SHARE.initial).toBe(0.56);
    expect([0.1, 0.28, 0.5, 0.75, 0.9].map(clampFileShare)).toEqual([0.28, 0.28, 0.5, 0.75, 0.75]);
  });

  it.each<[number, string, number | null]>([
    [0.56, "ArrowLeft", 0.61],
    [0.56, "ArrowRight", 0.51],
    [0.73, "ArrowLeft", 0.75],
    [0.3, "ArrowRight", 0.28],
    [0.56, "ArrowUp", null],
  ])("from %d, %s gives %s", (share, key, expected) => {
    expect(fileShareAfterKey(share, key)).toBe(expected);
  });

  it("eleven steps left from the start end at the top of the range, without drift", () => {
    let share: number = FILE_SHARE.initial;
    for (let i = 0; i < 3; i++) share = fileShareAfterKey(share, "ArrowLeft")!;
    expect(share).toBe(0.71);
    for (let i = 0; i < 8; i++) share = fileShareAfterKey(share, "ArrowLeft")!;
    expect(share).toBe(0.75);
  });

  it("a divider dragged to a point gives the panel the room right of it, clamped", () => {
    expect(fileShareAt(600, 100, 1000)).toBe(0.5);
    expect(fileShareAt(110, 100, 1000)).toBe(0.75);
    expect(fileShareAt(1090, 100, 1000)).toBe(0.28);
  });
});

describe("titles in a list", () => {
  it.each<[string[], string[]]>([
    [["alpha", "bravo"], ["alpha", "bravo"]],
    [["alpha", "bravo", "bravo"], ["alpha", "bravo (1)", "bravo (2)"]],
    [["bravo", "alpha", "bravo", "bravo"], ["bravo (1)", "alpha", "bravo (2)", "bravo (3)"]],
    [[], []],
  ])("%j reads %j", (titles, expected) => {
    expect(distinctTitles(titles)).toEqual(expected);
  });
});

describe("docked files views in the host selector", () => {
  it("follow the reading order of the panes they ride on; one on no pane of the tab comes last", () => {
    const owner = tab("o", split(split(leaf("o1"), leaf("x1"), "vertical"), leaf("y1")));
    const view = (id: string, pane?: string) => tab(id, undefined, { ownerTabId: "o", fileSshPaneId: pane });
    const docked = [view("gone", "z1"), view("y", "y1"), view("none"), view("x", "x1")];
    expect(dockedInPaneOrder(owner, docked).map((t) => t.id)).toEqual(["x", "y", "gone", "none"]);
  });
});
