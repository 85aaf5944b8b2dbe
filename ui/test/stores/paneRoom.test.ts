// Panes keep their minimum size: a split or a dock that would leave a pane
// smaller than it is refused with a word in the notice, and changes nothing;
// in a canvas with room the same goes ahead.
import { beforeEach, describe, expect, it } from "vitest";
import type { HostEntry } from "../../src/api/records";
import { PANE_MIN, TAB_FRAME } from "../../src/lib/paneRoom";
import { leaves, type PaneLeaf, type PaneNode } from "../../src/lib/paneTree";
import { inStrip } from "../../src/lib/tabDocking";
import { en } from "../../src/i18n/en";
import { zh } from "../../src/i18n/zh";
import { refusalText } from "../../src/components/TabDocking";
import { useFileConns } from "../../src/stores/fileConnections";
import { addHostToSplit, registerDropArea, splitActivePane, useTabDrag } from "../../src/stores/tabDrag";
import { useWorkspace, type Tab } from "../../src/stores/workspace";
import { FakeBridge } from "../support/fakeBridge";

const leaf = (id: string): PaneLeaf => ({ kind: "pane", paneId: id, title: id, subtitle: "", protocol: "ssh", hostId: `host-${id[0]}`, quickConfig: null, tmuxAttachment: null });
const beside = (first: PaneNode, second: PaneNode, direction: "horizontal" | "vertical" = "horizontal", ratio = 0.5): PaneNode => ({
  kind: "split", splitId: `${leaves(first)[0].paneId}-${direction}`, direction, ratio, first, second,
});
const tab = (id: string, tree: PaneNode, viewMode: Tab["viewMode"] = "split"): Tab => ({
  id, title: `tab ${id}`, kind: "ssh", hostId: `host-${id}`, quickConfig: null, colorTag: "#38bdf8", viewMode,
  splitTree: tree, activePaneId: leaves(tree)[0].paneId, terminalOpened: true,
});
const live = (...ids: string[]) => Object.fromEntries(ids.map((id) => [id, { sessionId: `s-${id}`, state: "connected" as const }]));
const host = { id: "host-h", label: "h", host: "h.example", port: 22, username: "u", protocol: "ssh", colorTag: "#38bdf8" } as HostEntry;

const ws = () => useWorkspace.getState();
const paneCount = (id: string) => leaves(ws().tabs.find((t) => t.id === id)?.splitTree).length;
/** A canvas whose split view holds exactly `columns` panes side by side (with the file panel at its smallest) and `rows` stacked. */
const canvasFor = (columns: number, rows: number) => ({
  width: (columns * PANE_MIN.width) / 0.72 + TAB_FRAME.padding + TAB_FRAME.divider + 1,
  height: rows * PANE_MIN.height + TAB_FRAME.viewBar + TAB_FRAME.padding + 1,
});

beforeEach(() => {
  new FakeBridge().install().on("connect_remote_files", () => new Promise(() => {}));
  useFileConns.setState({ conns: {} });
  useTabDrag.setState({ drag: null, notice: null });
  useWorkspace.setState({ tabs: [], panes: live("a1", "a2", "b1", "b2", "b3"), canvas: null });
  useWorkspace.setState({
    tabs: [tab("a", beside(leaf("a1"), leaf("a2"))), tab("b", beside(leaf("b1"), beside(leaf("b2"), leaf("b3")), "vertical"))],
    activeTabId: "a",
  });
});

describe("splitting a pane", () => {
  it.each<[string, "horizontal" | "vertical", { width: number; height: number }, boolean]>([
    // The active pane's halves beside the other pane: four across.
    ["right, with room for four across", "horizontal", canvasFor(4, 1), true],
    ["right, with room for three across only", "horizontal", canvasFor(3, 4), false],
    ["down, with room for two across and two stacked", "vertical", canvasFor(2, 2), true],
    ["down, with room for one row only", "vertical", canvasFor(4, 1), false],
  ])("%s", (_what, direction, canvas, done) => {
    ws().setCanvas(canvas);
    splitActivePane(direction);
    expect(paneCount("a")).toBe(done ? 3 : 2);
    expect(useTabDrag.getState().notice?.refusal ?? null).toBe(done ? null : "noRoomToSplit");
  });

  it("as Add to split is refused the same way", () => {
    ws().setCanvas(canvasFor(3, 4));
    addHostToSplit(host);
    expect(paneCount("a")).toBe(2);
    expect(useTabDrag.getState().notice?.refusal).toBe("noRoomToSplit");
    ws().setCanvas(canvasFor(4, 4));
    addHostToSplit(host);
    expect(paneCount("a")).toBe(3);
  });

  it("in the terminal view has the whole width, with no file panel beside the panes", () => {
    useWorkspace.setState({ tabs: [tab("a", beside(leaf("a1"), leaf("a2")), "terminal")] });
    // Room for four across without a file panel, for less than three beside one.
    ws().setCanvas({ width: 4 * PANE_MIN.width + TAB_FRAME.padding + 1, height: canvasFor(1, 1).height });
    splitActivePane("horizontal");
    expect(paneCount("a")).toBe(3);
  });
});

describe("after a divider dragged far to one side", () => {
  // 1000 px across, the divider at a fifth: the left pane has 199 px, under its minimum; the right ~797.
  beforeEach(() => {
    useWorkspace.setState({ tabs: [tab("a", beside(leaf("a1"), leaf("a2"), "horizontal", 0.2), "terminal"), tab("b", leaf("b1"))] });
    ws().setCanvas({ width: 1000, height: 700 });
  });

  it.each<[string, string, "horizontal" | "vertical", boolean]>([
    ["the wide pane still splits across", "a2", "horizontal", true],
    ["the wide pane still splits down", "a2", "vertical", true],
    // The new pane would be as narrow as the old one, under the minimum.
    ["the narrow pane cannot split down", "a1", "vertical", false],
    ["the narrow pane cannot split across", "a1", "horizontal", false],
  ])("%s", (_what, paneId, direction, done) => {
    ws().setActivePane("a", paneId);
    expect(ws().splitActive(direction)).toBe(done ? null : "noRoomToSplit");
    expect(paneCount("a")).toBe(done ? 3 : 2);
  });

  it("a tab still docks beside the wide pane, not beside the narrow one", () => {
    expect(ws().dockTab("b", { tabId: "a", paneId: "a1", side: "right" })).toBe("noRoom");
    expect(ws().dockTab("b", { tabId: "a", paneId: "a2", side: "right" })).toBeNull();
    expect(paneCount("a")).toBe(3);
  });
});

describe("docking a three-pane tab", () => {
  const spot = { paneId: null, side: "bottom" as const, rect: { x: 0, y: 300, w: 800, h: 300 } };

  it("says why over the spot and on the drop where a pane would go below its minimum, and leaves both tabs", () => {
    // b's two panes side by side under a's two need four across (halves of halves); a has room for three.
    useWorkspace.setState({ tabs: [tab("a", leaf("a1")), tab("b", beside(leaf("b1"), beside(leaf("b2"), leaf("b3"))))] });
    ws().setCanvas(canvasFor(3, 4));
    const off = registerDropArea("a", () => spot);
    try {
      useTabDrag.getState().begin("b", 400, 450);
      expect(useTabDrag.getState().drag?.spot?.refused).toBe("noRoom");
      useTabDrag.getState().end(true);
    } finally {
      off();
    }
    expect(ws().tabs.filter(inStrip).map((t) => t.id)).toEqual(["a", "b"]);
    expect(paneCount("a")).toBe(1);
    expect(useTabDrag.getState().notice).toMatchObject({ refusal: "noRoom", title: "tab b" });
  });

  it("goes ahead where every pane keeps its minimum", () => {
    // a's two panes over b's three: two across at most, three rows.
    ws().setCanvas(canvasFor(2, 4));
    expect(ws().dockTab("b", { tabId: "a", paneId: null, side: "top" })).toBeNull();
    expect(paneCount("a")).toBe(5);
  });

  it("beside one pane is refused where the pane's half would be too small", () => {
    ws().setCanvas(canvasFor(2, 4));
    expect(ws().dockTab("b", { tabId: "a", paneId: "a1", side: "right" })).toBe("noRoom");
    expect(paneCount("a")).toBe(2);
    expect(ws().tabs.filter(inStrip).map((t) => t.id)).toEqual(["a", "b"]);
  });
});

describe("the refusal's words", () => {
  it("name the tab that could not dock, in both languages", () => {
    for (const t of [en, zh]) {
      expect(refusalText(t, "noRoom", "bravo")).toContain("bravo");
      expect(refusalText(t, "noRoomToSplit", "")).toBe(t.tabDocking.noRoomToSplit);
    }
  });
});
